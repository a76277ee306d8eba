// BOLT11 Lightning invoices, decoded so that the wallet can check a mint's
// melt quote against the invoice it is asked to pay (the amount, a preimage
// against the payment hash) and show the principal what a payment is for.
//
// The invoice comes from a counterpart (the mail service, or the agent), so
// everything in it is outside input. DecodeInvoice accepts:
//   - an optional "lightning:" prefix (any case), then bech32 text in one case,
//     at most kMaxInvoiceLength characters (BOLT11 lifts BIP-173's 90);
//   - "ln" + a network of lower-case letters ("bc", "tb", "bcrt", ...) +
//     an optional amount: a positive decimal without leading zeros and an
//     optional multiplier m, u, n or p; with p the last digit must be 0 (no
//     sub-millisatoshi amounts); the amount must stay within 21 million BTC;
//   - a 35-bit timestamp, tagged fields and a 65-byte recoverable signature.
// Tagged fields: unknown ones are skipped, and so are p, h and n fields of a
// length other than 52, 52 and 53 (BOLT11's rule for future variants). Of
// the fields kept, exactly one p is required, and d, h, n and x may each
// appear at most once (a second one would leave it open which the payee
// meant). A feature field (9) with an unknown even bit set is refused, as
// BOLT11 says a reader must.
//
// The payee is the n field when there is one, and the signature must verify
// against it; otherwise it is the key recovered from the signature. The
// signed message is SHA-256(hrp bytes || the data words before the
// signature as bytes, zero-padded).
//
// Every error is ErrorKind::Decode with a message beginning "bolt11: ". No
// message quotes the invoice: at most a field letter or a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkpost::cashu {

// BOLT11's practical limit: a QR code holds at most this many alphanumeric
// characters. The decoder's allocations are bounded by it.
inline constexpr size_t kMaxInvoiceLength = 7089;

struct Invoice {
    std::string Network;                 // human-readable prefix after "ln": "bc", "tb", "bcrt", "tbs", "sb"...
    std::optional<uint64_t> AmountMsat;  // none when the invoice names no amount
    int64_t Timestamp = 0;               // Unix seconds
    uint64_t Expiry = 3600;              // seconds; BOLT11's default when the x field is absent
    std::string PaymentHash;             // p field, 64 lower-case hex
    std::string Description;             // d field, UTF-8 (may be empty)
    std::string DescriptionHash;         // h field, 64 hex (may be empty)
    std::string Payee;                   // 66 hex: the n field, or else the key recovered from the signature
};

// Decodes and verifies an invoice as described above. Besides the rules
// there, it refuses (all ErrorKind::Decode):
//   - a description that is not well-formed UTF-8 (refused, not replaced:
//     the principal must see what the payee signed, or nothing);
//   - an expiry that does not fit in 64 bits or whose sum with the
//     timestamp exceeds INT64_MAX, so that Timestamp + Expiry never
//     overflows for a caller;
//   - data too short for a timestamp and a signature, a field running past
//     the signature, bits left over in a byte field that are not zero;
//   - an n field that is not a valid point ("bolt11: bad payee key"), a
//     signature that does not verify against it or from which no key can be
//     recovered ("bolt11: bad signature").
[[nodiscard]] base::Result<Invoice> DecodeInvoice(std::string_view bolt11);

// Sats the invoice asks for, rounded up to whole sats; none without an amount.
std::optional<uint64_t> AmountSats(const Invoice& inv);

}  // namespace larkpost::cashu
