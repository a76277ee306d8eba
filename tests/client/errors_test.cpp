/*
 * Checks how the mail client turns a refused answer into an error and how callers get the details
 * back out. ErrAPI builds the error from a status and a body; AsAPIError, IsStatus and
 * AsPaymentRequired then read it, mostly through a wrapper such as callers add. The last test
 * covers the message filter on its own. Nothing here needs a server: the inputs are tables of
 * literals.
 */
#include <gtest/gtest.h>

#include "client/mail_client.h"

using namespace larkpost;
using client::ErrAPI;

TEST(APIError, MessageTable)
{
    struct Case {
        long status;
        std::string body;
        std::string want;
    };
    // A non-empty string under "error", in any case, becomes the text. Anything else, be it an
    // empty string, a number or an array, falls back to the body with its outer white space
    // removed.
    const Case cases[] = {
        {404, R"({"error":"no mailbox"})", "larkpost: 404 no mailbox"},
        {409, R"({"Error":"name taken"})", "larkpost: 409 name taken"},
        {502, "", "larkpost: 502 "},
        {500, R"({"error":""})", R"(larkpost: 500 {"error":""})"},
        {500, "  <html>Bad gateway</html>\n", "larkpost: 500 <html>Bad gateway</html>"},
        {401, R"({"error":42})", R"(larkpost: 401 {"error":42})"},
        {403, R"(["error"])", R"(larkpost: 403 ["error"])"},
    };
    for (const auto& c : cases) {
        auto e = ErrAPI(c.status, c.body);
        EXPECT_EQ(e.message(), c.want) << c.body;
        EXPECT_EQ(e.kind(), base::ErrorKind::Refused);
        const client::APIError* api = client::AsAPIError(base::Error::Wrap("outer: ", e));
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->Status, c.status);
        // The body is kept as received: trimming affects the message alone.
        EXPECT_EQ(api->Body, c.body);
        EXPECT_TRUE(client::IsStatus(base::Error::Wrap("outer: ", e), static_cast<int>(c.status)));
        // 418 is in none of the rows, so it must not match for any of them.
        EXPECT_FALSE(client::IsStatus(e, 418));
    }
}

// A long refusal is quoted in part, with a mark, whether it is the "error"
// member or the raw body; the error still keeps the body whole.
TEST(APIError, LongRefusalsAreCut)
{
    const std::string huge(1 << 20, 'x');
    // The first 4096 bytes stay and the mark counts the rest: 1048576 - 4096 = 1044480.
    const std::string cut = std::string(4096, 'x') + "... [" + std::to_string((1 << 20) - 4096) + " more bytes cut]";
    // The three bodies share one expected text, so the count covers the quoted text, without the
    // JSON around it or the trimmed white space.
    for (const std::string& body : {R"({"error":")" + huge + R"("})", huge, " \n" + huge + "\n"}) {
        auto e = ErrAPI(500, body);
        EXPECT_EQ(e.message(), "larkpost: 500 " + cut);
        ASSERT_NE(client::AsAPIError(e), nullptr);
        EXPECT_EQ(client::AsAPIError(e)->Body, body);
    }
}

TEST(AsPaymentRequired, OnlyA402WithAnInvoice)
{
    const std::string demand = R"({"price_sats":21,"bolt11":"lnbcrt210n1xyz","payment_id":"p1"})";
    struct Case {
        long status;
        std::string body;
        bool want;
    };
    // Three things must hold: status 402, a body that decodes, and a non-empty bolt11. The last
    // row has an invoice but gives its price as a string, which fails the decoding.
    const Case cases[] = {
        {402, demand, true},
        {403, demand, false},
        {402, R"({"price_sats":21,"payment_id":"p1"})", false},
        {402, R"({"price_sats":21,"bolt11":"","payment_id":"p1"})", false},
        {402, "payment required", false},
        {402, R"({"price_sats":"21","bolt11":"lnbc"})", false},
    };
    for (const auto& c : cases) {
        auto pr = client::AsPaymentRequired(base::Error::Wrap("send: ", ErrAPI(c.status, c.body)));
        EXPECT_EQ(pr.has_value(), c.want) << c.status << " " << c.body;
        if (pr) {
            EXPECT_EQ(pr->PriceSats, 21);
            EXPECT_EQ(pr->PaymentID, "p1");
        }
    }
    EXPECT_FALSE(client::AsPaymentRequired(base::Error{base::ErrorKind::Transport, "down"}));
    // A refusal of another peer is not the service's, whatever its kind.
    EXPECT_FALSE(client::AsPaymentRequired(base::Error{base::ErrorKind::Refused, "larkpost: 402"}));
}

TEST(Filter, MatchTable)
{
    client::Message m;
    m.From = "Example Accounts <no-reply@Accounts.Example.com>";
    m.MailFrom = "bounce@mailer.example.net";
    m.To = "signup-7@sandbox.larkpost.test";
    m.Subject = "Your CODE is here";
    m.Codes = {"123456"};
    struct Case {
        client::Filter f;
        bool want;
    };
    // Fields are From, To, Subject and whether a code is required. Text matches as a substring in
    // any case, and an empty field asks for nothing, so the empty filter matches.
    const Case cases[] = {
        {{}, true},
        {{"accounts.example.com", "", "", false}, true},
        {{"MAILER.example", "", "", false}, true},  // only in the envelope sender
        {{"other.example", "", "", false}, false},
        {{"", "SIGNUP-7@", "", false}, true},
        {{"", "signup-8", "", false}, false},
        {{"", "", "your code", true}, true},
        {{"", "", "password", false}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.f.Match(m), c.want) << c.f.From << "|" << c.f.To << "|" << c.f.Subject;
    // The same message without codes now fails a filter that asks for nothing else.
    m.Codes.clear();
    EXPECT_FALSE((client::Filter{"", "", "", true}.Match(m)));
    // Lower-casing beyond ASCII.
    m.Subject = "\xC3\x89T\xC3\x89";  // ÉTÉ
    // The capital is C3 89 and the small letter C3 A9, so lower-casing ASCII bytes alone would
    // leave them different.
    EXPECT_TRUE((client::Filter{"", "", "\xC3\xA9t\xC3\xA9", false}.Match(m)));
}
