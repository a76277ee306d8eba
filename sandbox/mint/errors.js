// Refusals of the sandbox mint. Every refusal travels as HTTP 400 with the
// NUT-00 error body {"detail": text, "code": n}.
//
// Codes follow the long-deployed table of cashubtc/nuts error_codes.md
// (11002 = unbalanced, 10002 = output already signed). Where that table has
// no entry we take the code the newer table gives, as long as it does not
// collide with an older meaning; generic failures use the class codes
// 10000 / 11000 / 12000 / 20000.
export const Codes = Object.freeze({
  BAD_REQUEST: 10000,
  OUTPUT_ALREADY_SIGNED: 10002,
  PROOF_INVALID: 10003,
  TRANSACTION: 11000,
  TOKEN_SPENT: 11001,
  UNBALANCED: 11002,
  UNIT_UNSUPPORTED: 11005,
  AMOUNT_OUT_OF_RANGE: 11006,
  DUPLICATE_INPUTS: 11007,
  DUPLICATE_OUTPUTS: 11008,
  AMOUNTLESS_INVOICE: 11011,
  KEYSET: 12000,
  KEYSET_UNKNOWN: 12001,
  KEYSET_INACTIVE: 12002,
  QUOTE: 20000,
  QUOTE_NOT_PAID: 20001,
  QUOTE_ISSUED: 20002,
  PAYMENT_FAILED: 20004,
  QUOTE_PENDING: 20005,
  INVOICE_PAID: 20006,
  QUOTE_EXPIRED: 20007,
  QUOTE_SIGNATURE: 20008,
  QUOTE_PUBKEY: 20009,
});

export class MintRefusal extends Error {
  constructor(code, detail, status = 400) {
    super(detail);
    this.code = code;
    this.detail = detail;
    this.status = status;
  }

  body() {
    return { detail: this.detail, code: this.code };
  }
}

export function refuse(code, detail, status = 400) {
  return new MintRefusal(code, detail, status);
}
