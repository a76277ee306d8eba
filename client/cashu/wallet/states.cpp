// One table per state enum: the parse and the text are read off the same
// pairs, so they cannot drift apart.
#include "client/cashu/wallet/states.h"

#include <array>
#include <utility>

namespace larkpost::cashu::wallet {

namespace {

// Maps state words to enum values and back by scanning one constant table per enum; the public
// functions below only choose the table.
template <class E, size_t N>
E parse(const std::array<std::pair<E, std::string_view>, N>& words, std::string_view text)
{
    for (const auto& [state, word] : words) {
        if (word == text) return state;
    }
    // An unlisted word is no error here but becomes Unknown, so each enum used with this template
    // needs that member.
    return E::Unknown;
}

template <class E, size_t N>
std::string_view text(const std::array<std::pair<E, std::string_view>, N>& words, E state)
{
    for (const auto& [s, word] : words) {
        if (s == state) return word;
    }
    // Unknown has no row in the tables and ends up here, so an unrecognised word is lost after
    // parsing and converting back.
    return "";
}

// The words are case-sensitive, as the protocols write them.
constexpr std::array<std::pair<QuoteState, std::string_view>, 4> kQuoteWords{{
    {QuoteState::Unpaid, "UNPAID"},
    {QuoteState::Pending, "PENDING"},
    {QuoteState::Paid, "PAID"},
    {QuoteState::Issued, "ISSUED"},
}};

// Keep the count equal to the rows: a larger one compiles, but adds a value-initialised pair that
// parse can match.
constexpr std::array<std::pair<ProofState, std::string_view>, 3> kProofWords{{
    {ProofState::Unspent, "UNSPENT"},
    {ProofState::Pending, "PENDING"},
    {ProofState::Spent, "SPENT"},
}};

// Lower case matters: "mint" gives Mint, while "MINT" gives Unknown.
constexpr std::array<std::pair<InflightKind, std::string_view>, 3> kKindWords{{
    {InflightKind::Mint, "mint"},
    {InflightKind::Swap, "swap"},
    {InflightKind::Melt, "melt"},
}};

}  // namespace

QuoteState ParseQuoteState(std::string_view t) { return parse(kQuoteWords, t); }
// The view points at a string literal, so it outlives the call.
std::string_view ToText(QuoteState state) { return text(kQuoteWords, state); }

ProofState ParseProofState(std::string_view t) { return parse(kProofWords, t); }
std::string_view ToText(ProofState state) { return text(kProofWords, state); }

InflightKind ParseInflightKind(std::string_view t) { return parse(kKindWords, t); }
std::string_view ToText(InflightKind kind) { return text(kKindWords, kind); }

}  // namespace larkpost::cashu::wallet
