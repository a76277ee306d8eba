#include <gtest/gtest.h>

#include "client/client.h"

using namespace larkpost;
using client::ErrAPI;

TEST(APIError, MessageTable)
{
    struct Case {
        long status;
        std::string body;
        std::string want;
    };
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
        EXPECT_EQ(api->Body, c.body);
        EXPECT_TRUE(client::IsStatus(base::Error::Wrap("outer: ", e), static_cast<int>(c.status)));
        EXPECT_FALSE(client::IsStatus(e, 418));
    }
}

// A long refusal is quoted in part, with a mark, whether it is the "error"
// member or the raw body; the error still keeps the body whole.
TEST(APIError, LongRefusalsAreCut)
{
    const std::string huge(1 << 20, 'x');
    const std::string cut = std::string(4096, 'x') + "... [" + std::to_string((1 << 20) - 4096) + " more bytes cut]";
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

TEST(Escaping, QueryAndPathSegments)
{
    EXPECT_EQ(client::QueryEscape("a b/c?d&e=f~g.h_i-j"), "a+b%2Fc%3Fd%26e%3Df~g.h_i-j");
    EXPECT_EQ(client::QueryEscape("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(client::PathEscape("a/b;c,d?e f"), "a%2Fb%3Bc%2Cd%3Fe%20f");
    EXPECT_EQ(client::PathEscape("$&+:=@-_.~"), "$&+:=@-_.~");
    EXPECT_EQ(client::PathEscape("%"), "%25");
}

// Every id stays one path segment, and the ids that no escape keeps from
// being read as a dot segment or an empty one are refused.
TEST(Escaping, IdSegments)
{
    struct Case {
        std::string id;
        std::string want;  // empty: refused
    };
    const Case cases[] = {
        {"m0000000001", "m0000000001"},
        {"a/b", "a%2Fb"},
        {"?x=1", "%3Fx=1"},
        {"#f", "%23f"},
        {"\r\nX: y", "%0D%0AX:%20y"},
        {"%2e%2e", "%252e%252e"},
        {"...", "..."},
        {".a", ".a"},
        {"", ""},
        {".", ""},
        {"..", ""},
    };
    for (const auto& c : cases) {
        auto got = client::IdSegment("message id", c.id);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.id;
            EXPECT_EQ(got.error().kind(), base::ErrorKind::Invalid);
            EXPECT_EQ(got.error().message(), "invalid message id \"" + c.id + "\": an id is never empty, \".\" or \"..\"");
        } else {
            ASSERT_TRUE(got) << c.id;
            EXPECT_EQ(*got, c.want);
        }
    }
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
    for (const auto& c : cases) EXPECT_EQ(c.f.match(m), c.want) << c.f.From << "|" << c.f.To << "|" << c.f.Subject;
    m.Codes.clear();
    EXPECT_FALSE((client::Filter{"", "", "", true}.match(m)));
    // Lower-casing beyond ASCII.
    m.Subject = "\xC3\x89T\xC3\x89";  // ÉTÉ
    EXPECT_TRUE((client::Filter{"", "", "\xC3\xA9t\xC3\xA9", false}.match(m)));
}
