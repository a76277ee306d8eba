// The question put to the principal before a payment above his threshold.
#include "cmd/larkpost-mcp/approval.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace larkpost::cmd {
namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One text, read by a person: checked whole against its golden copy, so a
// change of wording is a change of this file too.
TEST(ApprovalMessage, MatchesTheGoldenText)
{
    const cashu::wallet::ApprovalNeeded payment{.Amount = 2100,
                                                .FeeReserve = 21,
                                                .SwapFee = 1,
                                                .Cost = 2122,
                                                .Threshold = 1000,
                                                .PerPayment = 5000,
                                                .LeftToday = 7500,
                                                .Description = "1 month of storage\nfor agent@example.com",
                                                .Payee = std::string(66, 'a')};
    const std::string text = ApprovalMessage(
        payment, SendPurpose({"ops@example.com", "billing@example.com"}, "Invoice 42 \xe2\x80\x94 renewal"),
        std::chrono::seconds{300});
    EXPECT_EQ(text, ReadFile(LARKPOST_SOURCE_DIR "/tests/cmd/golden/approval_message.txt"));
}

// What came from outside is quoted and cut short, and the time-out is
// spelled as the person reads it.
TEST(ApprovalMessage, OutsideTextIsQuotedAndShortAndTheTimeOutSpelled)
{
    cashu::wallet::ApprovalNeeded payment{.Amount = 1, .Cost = 1, .Payee = "02"};
    payment.Description = std::string(300, 'x');
    struct Case {
        std::chrono::seconds timeout;
        const char* spelled;
    };
    for (const Case c : {Case{std::chrono::seconds{60}, "within 1 minute "}, Case{std::chrono::seconds{90}, "within 90 seconds "},
                         Case{std::chrono::seconds{1}, "within 1 second "}}) {
        const std::string text = ApprovalMessage(payment, "pay_invoice", c.timeout);
        EXPECT_NE(text.find(c.spelled), std::string::npos) << text;
        EXPECT_NE(text.find("Invoice description: \"" + std::string(200, 'x') + "\"...\n"), std::string::npos) << text;
    }
    // A subject cut inside a character is cut before it.
    const std::string subject = std::string(199, 's') + "\xc3\xa9";
    EXPECT_EQ(SendPurpose({"a@b"}, subject),
              "send_email, the price of sending a message to \"a@b\" with the subject \"" + std::string(199, 's') +
                  "\"...");
    EXPECT_EQ(SendPurpose({"a@b"}, "line\u2028two\x01"),
              "send_email, the price of sending a message to \"a@b\" with the subject \"line\\u2028two\\x01\"");
}

}  // namespace
}  // namespace larkpost::cmd
