// The state words: each enum reads back exactly the words it writes, and
// any other text, however close, is Unknown.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cashu/wallet/states.h"

namespace larkpost::cashu::wallet {
namespace {

// Every known state and its word; a parse of the word must give the state and
// ToText of the state the word, byte for byte.
template <class E>
void ExpectWords(const std::vector<std::pair<E, std::string>>& words, E (*parse)(std::string_view))
{
    for (const auto& [state, word] : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(parse(word), state);
        EXPECT_EQ(ToText(state), word);
    }
    EXPECT_EQ(ToText(E::Unknown), "");
}

TEST(States, KnownWordsRoundTrip)
{
    ExpectWords<QuoteState>({{QuoteState::Unpaid, "UNPAID"},
                             {QuoteState::Pending, "PENDING"},
                             {QuoteState::Paid, "PAID"},
                             {QuoteState::Issued, "ISSUED"}},
                            ParseQuoteState);
    ExpectWords<ProofState>(
        {{ProofState::Unspent, "UNSPENT"}, {ProofState::Pending, "PENDING"}, {ProofState::Spent, "SPENT"}},
        ParseProofState);
    ExpectWords<InflightKind>(
        {{InflightKind::Mint, "mint"}, {InflightKind::Swap, "swap"}, {InflightKind::Melt, "melt"}},
        ParseInflightKind);
}

TEST(States, AnyOtherTextIsUnknown)
{
    // Other case, surrounding space, a prefix, a longer word, a NUL inside,
    // nothing at all, and another enum's words.
    const std::vector<std::string> quote_words = {"unpaid", "Paid", " PAID", "PAID ", "PAI", "PAIDX",
                                                  std::string{"PAID\0", 5}, "", "EXPIRED", "UNSPENT", "melt"};
    for (const auto& w : quote_words) EXPECT_EQ(ParseQuoteState(w), QuoteState::Unknown) << '"' << w << '"';
    const std::vector<std::string> proof_words = {"unspent", "SPENT ", "", "RESERVED", "PAID", "ISSUED"};
    for (const auto& w : proof_words) EXPECT_EQ(ParseProofState(w), ProofState::Unknown) << '"' << w << '"';
    const std::vector<std::string> kinds = {"MELT", "Swap", "", "mint ", "refund", "PENDING"};
    for (const auto& w : kinds) EXPECT_EQ(ParseInflightKind(w), InflightKind::Unknown) << '"' << w << '"';
}

}  // namespace
}  // namespace larkpost::cashu::wallet
