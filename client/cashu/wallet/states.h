// The state words of the wallet's counterparts and of its own file, as
// enums. Each has one parse (text -> state, Unknown for any other word) and
// one ToText for the file or the wire, so that a stored file and every peer
// see exactly the words they saw before.
//
// The rule for a word the wallet does not know, whichever enum it lands in:
// it is read as "may still happen". Money it concerns stays where it is
// (inputs stay pending, a record stays in flight) and nothing is booked as
// done or as not done; a later Settle, or a newer program, decides. Reading
// an unknown word as "did not happen" could hand back proofs that a mint is
// still about to spend, and the wallet would pay twice out of the same sats.
#pragma once

#include <string_view>

namespace larkpost::cashu::wallet {

// A quote's state as the mint reports it: NUT-05 for melt quotes (UNPAID,
// PENDING, PAID), NUT-04 for mint quotes, which add ISSUED; the
// Lightning-address service lists mint quotes with the same words.
enum class QuoteState { Unknown,
                        Unpaid,
                        Pending,
                        Paid,
                        Issued };
QuoteState ParseQuoteState(std::string_view text);
// The mint's word; "" for Unknown, whose text the caller still holds.
std::string_view ToText(QuoteState state);

// A proof's state as NUT-07 reports it.
enum class ProofState { Unknown,
                        Unspent,
                        Pending,
                        Spent };
ProofState ParseProofState(std::string_view text);
std::string_view ToText(ProofState state);

// What an "inflight" entry of the wallet file is waiting for (its "kind").
enum class InflightKind { Unknown,
                          Mint,
                          Swap,
                          Melt };
InflightKind ParseInflightKind(std::string_view text);
std::string_view ToText(InflightKind kind);

}  // namespace larkpost::cashu::wallet
