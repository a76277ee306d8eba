// The mint client against an in-process HTTP stub: the exact requests it
// sends, how it reads answers and refusals, and the answer cap.
#include "client/cashu/mint.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/cashu/answer.h"
#include "internal/json/json.h"
#include "tests/client/cashu/stub.h"

namespace larkpost::cashu {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::ErrorKind;
using http::testing::Received;
using http::testing::Reply;
using testing::JSON;
using testing::PaddedJSON;
using testing::Text;

// Drives the mint client over real HTTP to a loopback server and checks both directions: the bytes
// that leave and the values or errors that come back. A fixture test stores a reply with Answer,
// calls the client, then reads the returned result or the server's request log. A stored reply
// stays in force until the next Answer, so several calls can share one, and the request log grows
// through the whole test, so counts are taken before and after a call. Failures are told apart by
// kind: a refusal carries a MintError, while decoding, transport and cancellation errors must not
// be mistaken for one.
const std::string kID = "01ca2ea273da8999e11648091387a6a4748d4b2e405434cd5a87cdd4000b8e638e";
const std::string kB1 = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kB2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kSecret = "4073dcdae57fd9070e463bd7143dfa98e06c5a5383c7b0b4de8064960bd813db";

// Base class members are built before mint, so server.URL can be read in mint's initializer.
// GoogleTest makes a fresh fixture for each test, so neither replies nor logged requests carry
// over from one test to the next.
class MintStub : public testing::ServiceStub {
protected:
    // Returns the newest logged request. With several requests per step it would hide the earlier
    // ones, so tests that send more than one index the log themselves.
    Received Last() const
    {
        auto all = server.requests();
        // back() on an empty vector is undefined behaviour. ASSERT macros need a function that
        // returns void, so this records a failure and hands back an empty request, which the
        // caller's own comparisons then work on.
        if (all.empty()) {
            ADD_FAILURE() << "no request arrived";
            return {};
        }
        return all.back();
    }

    // Trailing slashes are dropped, so paths never start with "//".
    Mint mint = NewMint(server.URL("//"));
};

// A plain TEST without the fixture: it reads the URL and the options and sends nothing, so no
// server is needed.
TEST(NewMint, TrimsTheURLAndConfiguresItsOwnClient)
{
    // Zero, one and three trailing slashes must give the same URL, so trimming has to repeat until
    // no slash is left.
    for (const char* url : {"http://mint.test", "http://mint.test/", "http://mint.test///"}) {
        EXPECT_EQ(NewMint(url).URL(), "http://mint.test") << url;
    }
    // Trimming stops at the end of the path: the "/api" prefix stays, so a mint served below a
    // path keeps its address.
    EXPECT_EQ(NewMint("http://mint.test/api/").URL(), "http://mint.test/api");
    const Mint mint = NewMint("http://mint.test");
    const http::Options& o = mint.HTTP().options();
    // 90000 ms is 90 seconds. The cancellation test relies on its own 10 second limit being far
    // below this.
    EXPECT_EQ(o.timeout, std::chrono::milliseconds{90000});
    // 4 * 1024 * 1024 bytes. ReadsAnswersUpToFourMebibytes repeats this number as kCap, so the two
    // have to change together.
    EXPECT_EQ(o.max_body, size_t{4194304});
    EXPECT_EQ(o.user_agent, "larkpost-wallet");
}

// Every operation: method, path, body byte for byte, and the headers.
TEST_F(MintStub, SendsEachRequestExactly)
{
    const std::vector<BlindedMessage> outputs = {{8, kID, kB1}, {256, kID, kB2}};
    const std::vector<BlindedMessage> blank = {{0, kID, kB2}};
    const std::vector<Proof> inputs = {{8, kID, kSecret, kB1}};
    const std::vector<std::string> ys = {kB1, kB2};
    // Written out by hand instead of with the JSON module, so a change in the client's member
    // order, spacing or names shows up as a difference in bytes.
    const std::string outputs_json = R"([{"amount":8,"id":")" + kID + R"(","B_":")" + kB1 + R"("},)" +
                                     R"({"amount":256,"id":")" + kID + R"(","B_":")" + kB2 + R"("}])";
    const std::string inputs_json =
        R"([{"amount":8,"id":")" + kID + R"(","secret":")" + kSecret + R"(","C":")" + kB1 + R"("}])";
    // Serves the quote, both melt calls and the quote state, which are read into the same kind of
    // record. It leaves out the preimage and the change, and must still be accepted.
    const std::string melt_answer = R"({"quote":"mq","amount":1,"fee_reserve":2,"state":"UNPAID","expiry":1})";

    // One row per call. The operations return different result types, so call reduces them to a
    // bool and lets them share a table. The lambdas hold references to the fixture and to the
    // locals above, so the table must not outlive this test.
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string answer;
        std::string method, target, body;  // body empty: none is sent
    };
    const std::vector<Case> cases = {
        {"Keysets", [&] { return mint.Keysets(ctx).has_value(); }, R"({"keysets":[]})", "GET", "/v1/keysets", ""},
        {"Keys", [&] { return mint.Keys(ctx, kID).has_value(); }, R"({"keysets":[{"id":")" + kID + R"("}]})",
         "GET", "/v1/keys/" + kID, ""},
        {"MintTokens with signature",
         [&] { return mint.MintTokens(ctx, "q1", outputs, "c0ffee").has_value(); }, R"({"signatures":[]})", "POST",
         "/v1/mint/bolt11", R"({"outputs":)" + outputs_json + R"(,"quote":"q1","signature":"c0ffee"})"},
        {"MintTokens without signature", [&] { return mint.MintTokens(ctx, "q1", outputs, "").has_value(); },
         R"({"signatures":[]})", "POST", "/v1/mint/bolt11", R"({"outputs":)" + outputs_json + R"(,"quote":"q1"})"},
        {"Swap", [&] { return mint.Swap(ctx, inputs, outputs).has_value(); }, R"({"signatures":[]})", "POST",
         "/v1/swap", R"({"inputs":)" + inputs_json + R"(,"outputs":)" + outputs_json + "}"},
        {"NewMeltQuote", [&] { return mint.NewMeltQuote(ctx, "lnbcrt10n1p<&>").has_value(); }, melt_answer, "POST",
         "/v1/melt/quote/bolt11", R"({"request":"lnbcrt10n1p\u003c\u0026\u003e","unit":"sat"})"},
        {"Melt without change outputs", [&] { return mint.Melt(ctx, "mq", inputs, {}).has_value(); }, melt_answer,
         "POST", "/v1/melt/bolt11", R"({"inputs":)" + inputs_json + R"(,"outputs":[],"quote":"mq"})"},
        {"Melt with blank outputs", [&] { return mint.Melt(ctx, "mq", inputs, blank).has_value(); }, melt_answer,
         "POST", "/v1/melt/bolt11",
         R"({"inputs":)" + inputs_json + R"(,"outputs":[{"amount":0,"id":")" + kID + R"(","B_":")" + kB2 +
             R"("}],"quote":"mq"})"},
        {"CheckState", [&] { return mint.CheckState(ctx, ys).has_value(); }, R"({"states":[]})", "POST",
         "/v1/checkstate", R"({"Ys":[")" + kB1 + R"(",")" + kB2 + R"("]})"},
        {"MeltQuoteState", [&] { return mint.MeltQuoteState(ctx, "mq-7").has_value(); }, melt_answer, "GET",
         "/v1/melt/quote/bolt11/mq-7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(JSON(200, c.answer));
        // The log holds the requests of earlier rows too, so the check below compares growth and
        // not a total.
        const size_t before = server.requests().size();
        EXPECT_TRUE(c.call());
        // Fatal on purpose: if nothing had arrived, Last would return the previous row's request
        // and the comparisons below would judge the wrong one.
        ASSERT_EQ(server.requests().size(), before + 1) << "exactly one request per call";
        const Received r = Last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("User-Agent"), "larkpost-wallet");
        // An empty expected body marks a GET. Such a request must not declare a Content-Type,
        // since it carries no content.
        if (c.body.empty()) {
            EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
        } else {
            EXPECT_EQ(r.Header("Content-Type"), "application/json");
        }
        // No authentication, nothing of ours beyond the two headers above.
        testing::ExpectOnlyHeaders(r, {"user-agent", "content-type"});
    }
}

// Ids come from tokens and mint answers: each one reaches the mint as one
// path segment, and the ones no escape keeps from being resolved as a dot or
// empty segment are refused before anything is sent.
TEST_F(MintStub, IdsInPathsStayOneSegment)
{
    struct Case {
        std::string id;
        std::string want;  // the segment that arrives; empty: refused
    };
    // The percent sign is itself escaped, so "%2e%2e" leaves as "%252e%252e" and decodes back to
    // the same text instead of to "..". CR and LF become %0D%0A and cannot start a new header
    // line, while the colon may stay. Three dots are an ordinary segment and pass unescaped; only
    // one dot, two dots and the empty id are refused.
    const std::vector<Case> cases = {
        {"mq-7", "mq-7"},
        {"a/b", "a%2Fb"},
        {"../keysets", "..%2Fkeysets"},
        {"%2e%2e", "%252e%252e"},
        {"x?y=1", "x%3Fy=1"},
        {"x#f", "x%23f"},
        {"a b", "a%20b"},
        {"\r\nHost: evil", "%0D%0AHost:%20evil"},
        {"\xC3\xA9", "%C3%A9"},
        {"...", "..."},
        {"", ""},
        {".", ""},
        {"..", ""},
    };
    const std::string melt_answer = R"({"quote":"mq","amount":1,"fee_reserve":2,"state":"UNPAID","expiry":1})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The same reply serves both calls below. It suits the melt quote but has no keysets
        // member, so the result of Keys is not checked for ids that are sent; that call matters
        // for the path it requests.
        Answer(JSON(200, melt_answer));
        const size_t before = server.requests().size();
        auto quote = mint.MeltQuoteState(ctx, c.id);
        auto keys = mint.Keys(ctx, c.id);
        if (c.want.empty()) {
            // Both results must be failures before error() is read, because reading the error of a
            // result that holds a value is undefined.
            ASSERT_FALSE(quote);
            ASSERT_FALSE(keys);
            EXPECT_EQ(quote.error().kind(), ErrorKind::Invalid);
            EXPECT_EQ(quote.error().message(), "invalid melt quote id \"" + c.id + "\": an id is never empty, \".\" or \"..\"");
            EXPECT_EQ(keys.error().kind(), ErrorKind::Invalid);
            EXPECT_EQ(keys.error().message(), "invalid keyset id \"" + c.id + "\": an id is never empty, \".\" or \"..\"");
            EXPECT_EQ(server.requests().size(), before) << "nothing is sent for a refused id";
            continue;
        }
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // touched on success. The same pattern is used throughout these tests.
        EXPECT_TRUE(quote) << quote.error().message();
        const auto got = server.requests();
        // Two requests, one per call. The calls block and run one after the other, so the quote is
        // at index before and the keyset at before + 1.
        ASSERT_EQ(got.size(), before + 2);
        EXPECT_EQ(got[before].target, "/v1/melt/quote/bolt11/" + c.want);
        EXPECT_EQ(got[before + 1].target, "/v1/keys/" + c.want);
    }
}

// Status 300 or above, whatever the body, is a MintError; it keeps its
// status, detail and code through any wrapping.
TEST_F(MintStub, MapsEveryRefusalToMintError)
{
    // The detail is what should remain after the client has cleaned the body, not the raw text. A
    // code of 0 stands for a code that is absent or unusable.
    struct Case {
        const char* name;
        Reply reply;
        std::string detail;
        int64_t code;
    };
    const std::string page = "<html><head><title>502 Bad Gateway</title></head>\n<body>nginx</body></html>";
    // Detail and code are judged separately. A non-empty text detail is used as it is; otherwise
    // the trimmed body stands in for it. So a list as detail gives the whole body but keeps code
    // 10000, while a quoted "11001" keeps detail "x" and gives code 0. The cut JSON lacks its
    // closing brace, so nothing is taken from it: its text becomes the detail and the code is 0.
    const std::vector<Case> cases = {
        {"JSON error", JSON(400, R"({"detail": "x", "code": 11001})"), "x", 11001},
        // White space inside is folded: a detail is quoted on one line.
        {"HTML page", Text(502, "\r\n  " + page + "\n\n\t"),
         "<html><head><title>502 Bad Gateway</title></head> <body>nginx</body></html>", 0},
        {"code without detail", JSON(400, R"( {"code": 20008} )"), R"({"code": 20008})", 20008},
        {"empty detail", JSON(400, R"({"detail":"","code":11001})"), R"({"detail":"","code":11001})", 11001},
        {"members in other case", JSON(400, R"({"DETAIL":"quote is expired","Code":20007})"), "quote is expired",
         20007},
        {"detail that is not text", JSON(422, R"({"detail":[{"msg":"field required"}],"code":10000})"),
         R"({"detail":[{"msg":"field required"}],"code":10000})", 10000},
        {"code that is not an integer", JSON(400, R"({"detail":"x","code":"11001"})"), "x", 0},
        {"fractional code", JSON(400, R"({"detail":"x","code":1.5})"), "x", 0},
        {"plain text", Text(503, "Service Unavailable\r\n", "text/plain"), "Service Unavailable", 0},
        {"no body", Text(500, ""), "", 0},
        {"status 300", Text(300, "choose"), "choose", 0},
        {"cut JSON", JSON(400, R"({"detail":"x","code":1)"), R"({"detail":"x","code":1)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.reply);
        auto got = mint.Keysets(ctx);
        ASSERT_FALSE(got.has_value());
        const Error& err = got.error();
        EXPECT_EQ(err.kind(), ErrorKind::Refused);
        // The first row gives "mint: 400 x (code 11001)". With no body the detail is empty and its
        // separating spaces remain, giving "mint: 500  (code 0)" with two spaces.
        EXPECT_EQ(err.message(), "mint: " + std::to_string(c.reply.status) + " " + c.detail + " (code " +
                                     std::to_string(c.code) + ")");

        // Two layers of added context, so a lookup that examined just the outermost error or one
        // level below it would fail here.
        const Error wrapped = Error::Wrap("claim: ", Error::Wrap("mint quote q1: ", err));
        auto me = AsMintError(wrapped);
        ASSERT_TRUE(me.has_value());
        EXPECT_EQ(me->Status, c.reply.status);
        EXPECT_EQ(me->Detail, c.detail);
        EXPECT_EQ(me->Code, c.code);
        EXPECT_EQ(me->Message(), err.message());
        // Code 0 matches as well when the MintError carries 0. The check with code + 1 makes sure
        // that IsMintCode compares the number and does not accept whatever refusal it is given.
        EXPECT_TRUE(IsMintCode(wrapped, c.code));
        EXPECT_FALSE(IsMintCode(wrapped, c.code + 1));
    }
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ((MintError{400, "x", 11001}).Message(), "mint: 400 x (code 11001)");
    EXPECT_FALSE(AsMintError(Error{ErrorKind::Decode, "json: bad"}).has_value());
    // The kind Refused is not enough: without a MintError inside, not even code 0 matches.
    EXPECT_FALSE(IsMintCode(Error{ErrorKind::Refused, "larkpost: 400"}, 0));
}

// The same mapping for every operation, GET or POST.
TEST_F(MintStub, EveryOperationReportsRefusals)
{
    // Set once and used by the eight calls below, so a difference between the results can only
    // come from the client.
    Answer(JSON(400, R"({"detail":"token already spent","code":11001})"));
    const std::vector<BlindedMessage> outputs = {{8, kID, kB1}};
    const std::vector<Proof> inputs = {{8, kID, kSecret, kB1}};
    const std::vector<std::string> ys = {kB1};
    std::vector<std::pair<const char*, base::Status>> results;
    // Drops the value and keeps the error, which lets results of different types sit in one
    // vector.
    auto status = [](const auto& r) { return r ? base::Status{} : base::Status{tl::unexpected(r.error())}; };
    results.emplace_back("Keysets", status(mint.Keysets(ctx)));
    results.emplace_back("Keys", status(mint.Keys(ctx, kID)));
    results.emplace_back("MintTokens", status(mint.MintTokens(ctx, "q", outputs, "s")));
    results.emplace_back("Swap", status(mint.Swap(ctx, inputs, outputs)));
    results.emplace_back("NewMeltQuote", status(mint.NewMeltQuote(ctx, "lnbc1")));
    results.emplace_back("Melt", status(mint.Melt(ctx, "mq", inputs, {})));
    results.emplace_back("CheckState", status(mint.CheckState(ctx, ys)));
    results.emplace_back("MeltQuoteState", status(mint.MeltQuoteState(ctx, "mq")));
    for (const auto& [name, st] : results) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), "mint: 400 token already spent (code 11001)");
        EXPECT_TRUE(IsMintCode(st.error(), 11001));
    }
}

// Answer wrappers and record members are found whatever their letter case.
TEST_F(MintStub, ReadsAnswersWithoutRegardToCase)
{
    for (const std::string spelling : {"lower", "UPPER", "Mixed"}) {
        SCOPED_TRACE(spelling);
        // Returns a member name in quotes, in the spelling under test. For "fee_reserve" the three
        // forms are "fee_reserve", "FEE_RESERVE" and "Fee_reserve". The argument is taken by value
        // because it is changed in place.
        auto name = [&](std::string lower) {
            if (spelling == "UPPER") {
                // toupper is undefined for negative values other than EOF, and plain char may be
                // signed, hence the cast to unsigned char.
                for (char& ch : lower) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            } else if (spelling == "Mixed") {
                lower[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lower[0])));
            }
            return "\"" + lower + "\"";
        };

        // The second keyset is spelled in lower case throughout and has no input_fee_ppk, so it
        // checks that a missing fee reads as 0.
        Answer(JSON(200, "{" + name("keysets") + ":[{" + name("id") + ":\"00ab\"," + name("unit") + ":\"sat\"," +
                             name("active") + ":true," + name("input_fee_ppk") + ":100},{\"id\":\"" + kID +
                             "\",\"unit\":\"usd\",\"active\":false}]}"));
        auto keysets = mint.Keysets(ctx);
        ASSERT_TRUE(keysets) << keysets.error().message();
        ASSERT_EQ(keysets->size(), 2u);
        EXPECT_EQ((*keysets)[0].ID, "00ab");
        EXPECT_EQ((*keysets)[0].Unit, "sat");
        EXPECT_TRUE((*keysets)[0].Active);
        EXPECT_EQ((*keysets)[0].InputFeePPK, 100u);
        EXPECT_EQ((*keysets)[1].ID, kID);
        EXPECT_EQ((*keysets)[1].Unit, "usd");
        EXPECT_FALSE((*keysets)[1].Active);
        EXPECT_EQ((*keysets)[1].InputFeePPK, 0u);

        // The wanted keyset comes second, behind another one, so taking the first entry of the
        // answer instead of searching by id would fail.
        Answer(JSON(200, "{" + name("keysets") + ":[{\"id\":\"00ff\",\"keys\":{}},{" + name("id") + ":\"" + kID +
                             "\"," + name("unit") + ":\"sat\"," + name("keys") + ":{\"1\":\"" + kB1 +
                             "\",\"2\":\"" + kB2 + "\"}," + name("final_expiry") + ":777}]}"));
        auto keys = mint.Keys(ctx, kID);
        ASSERT_TRUE(keys) << keys.error().message();
        EXPECT_EQ(keys->ID, kID);
        EXPECT_EQ(keys->Unit, "sat");
        EXPECT_EQ(keys->Keys, (std::map<std::string, std::string>{{"1", kB1}, {"2", kB2}}));
        EXPECT_EQ(keys->FinalExpiry, std::optional<int64_t>{777});

        // The lower pass sends "c_" where the other two send "C_". The dleq member has no check
        // here; its presence must not disturb the decoding.
        Answer(JSON(200, "{" + name("signatures") + ":[{" + name("amount") + ":8," + name("id") + ":\"" + kID +
                             "\"," + name("c_") + ":\"" + kB1 + "\",\"dleq\":{\"e\":\"00\",\"s\":\"00\"}}]}"));
        const std::vector<BlindedMessage> outputs = {{8, kID, kB2}};
        // Minting and swapping answer with the same signatures wrapper, so one reply serves both
        // calls.
        for (auto sigs : {mint.MintTokens(ctx, "q", outputs, ""), mint.Swap(ctx, {}, outputs)}) {
            ASSERT_TRUE(sigs) << sigs.error().message();
            ASSERT_EQ(sigs->size(), 1u);
            EXPECT_EQ((*sigs)[0].Amount, 8u);
            EXPECT_EQ((*sigs)[0].ID, kID);
            EXPECT_EQ((*sigs)[0].C, kB1);
        }

        // A Y answered twice keeps its last state; one left out is absent.
        Answer(JSON(200, "{" + name("states") + ":[{" + name("y") + ":\"" + kB1 + "\"," + name("state") +
                             ":\"PENDING\",\"witness\":null},{\"Y\":\"" + kB2 + "\",\"state\":\"UNSPENT\"},{" +
                             name("y") + ":\"" + kB1 + "\"," + name("state") + ":\"SPENT\"}]}"));
        // The third Y does not occur in the answer. The map comparison below is exact, so an entry
        // made up for it, even an empty one, would fail.
        const std::vector<std::string> ys = {kB1, kB2, "03aa"};
        auto states = mint.CheckState(ctx, ys);
        ASSERT_TRUE(states) << states.error().message();
        EXPECT_EQ(*states, (std::map<std::string, std::string>{{kB1, "SPENT"}, {kB2, "UNSPENT"}}));

        Answer(JSON(200, "{" + name("quote") + ":\"mq\",\"request\":\"lnbc\"," + name("amount") + ":50," +
                             name("fee_reserve") + ":2," + name("state") + ":\"PAID\"," + name("expiry") +
                             ":1700000000," + name("payment_preimage") + ":\"ab01\"," + name("change") + ":[{" +
                             name("amount") + ":1,\"id\":\"" + kID + "\",\"C_\":\"" + kB2 + "\"}]}"));
        // The three operations read the same quote record, so a field that one of them failed to
        // fill would show here.
        for (auto quote : {mint.Melt(ctx, "mq", {}, {}), mint.MeltQuoteState(ctx, "mq"), mint.NewMeltQuote(ctx, "l")}) {
            ASSERT_TRUE(quote) << quote.error().message();
            EXPECT_EQ(quote->Quote, "mq");
            EXPECT_EQ(quote->Amount, 50u);
            EXPECT_EQ(quote->FeeReserve, 2u);
            EXPECT_EQ(quote->State, "PAID");
            EXPECT_EQ(quote->Expiry, 1700000000);
            EXPECT_EQ(quote->Preimage, "ab01");
            ASSERT_EQ(quote->Change.size(), 1u);
            EXPECT_EQ(quote->Change[0].Amount, 1u);
            EXPECT_EQ(quote->Change[0].C, kB2);
        }
    }

    // Members a mint may leave out or send as null leave the field empty.
    Answer(JSON(200, R"({"quote":"mq","amount":50,"fee_reserve":2,"state":"UNPAID","expiry":1,"payment_preimage":null,"change":null})"));
    auto quote = mint.MeltQuoteState(ctx, "mq");
    ASSERT_TRUE(quote) << quote.error().message();
    EXPECT_EQ(quote->Preimage, "");
    EXPECT_TRUE(quote->Change.empty());
    Answer(JSON(200, R"({"keysets":[{"id":")" + kID + R"(","unit":"sat","keys":{"1":")" + kB1 + R"("}}]})"));
    auto keys = mint.Keys(ctx, kID);
    ASSERT_TRUE(keys) << keys.error().message();
    // A missing expiry stays distinct from an expiry of 0, which is why the field is optional and
    // not a plain number.
    EXPECT_EQ(keys->FinalExpiry, std::nullopt);
}

// A success answer without the requested keyset is an error made by the client itself, so it
// carries no MintError. When the mint refuses, its status and code must come through instead.
TEST_F(MintStub, KeysOfAKeysetTheMintDoesNotReturn)
{
    const std::string other = R"({"id":"00ad268c4d1f5826","unit":"sat","keys":{"1":")" + kB1 + R"("}})";
    // kID contains letters, so its upper-case form is a different string. Ids are compared
    // exactly, unlike member names, whose case is ignored.
    std::string upper = kID;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string same_but_upper = R"({"id":")" + upper + R"(","unit":"sat","keys":{}})";
    // In order: a different keyset, an empty list, no list at all, the id in capitals, and null in
    // place of the list. They must end in the same error, and null or a missing member is not a
    // decoding failure.
    const std::vector<std::string> bodies = {R"({"keysets":[)" + other + "]}", R"({"keysets":[]})", "{}",
                                             R"({"keysets":[)" + same_but_upper + "]}", R"({"keysets":null})"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        Answer(JSON(200, body));
        auto keys = mint.Keys(ctx, kID);
        ASSERT_FALSE(keys);
        EXPECT_EQ(keys.error().message(), "mint: keyset " + kID + " not returned");
        EXPECT_FALSE(AsMintError(keys.error()).has_value());
    }

    // A mint that knows no such keyset refuses (NUT-02 code 12001).
    Answer(JSON(400, R"({"detail":"keyset not found","code":12001})"));
    auto keys = mint.Keys(ctx, kID);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(IsMintCode(keys.error(), 12001));
    EXPECT_EQ(keys.error().message(), "mint: 400 keyset not found (code 12001)");
}

// A success answer that does not decode is a decoding error, never a refusal.
TEST_F(MintStub, SuccessAnswersThatDoNotDecode)
{
    // In order: nothing at all, text that is not JSON, an object where a list belongs, a negative
    // number for an unsigned field, and text after a complete value. The last one requires the
    // reader to consume the whole body and not stop at the first value.
    for (const std::string body : {"", "<html>ok</html>", R"({"keysets":{}})", R"({"keysets":[{"input_fee_ppk":-1}]})",
                                   R"({"keysets":[]} trailing)"}) {
        SCOPED_TRACE(body);
        // The reply declares JSON even for the HTML body, so the failure has to come from decoding
        // the content and not from its declared type.
        Answer(Text(200, body, "application/json"));
        auto got = mint.Keysets(ctx);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), ErrorKind::Decode) << got.error().message();
        EXPECT_FALSE(AsMintError(got.error()).has_value());
    }
}

// PaddedJSON puts the members under test first and fills up with a "pad" string, so a body cut at
// the end still begins with readable data. That shows whether the client decodes a partial answer.
TEST_F(MintStub, ReadsAnswersUpToFourMebibytes)
{
    constexpr size_t kCap = 4194304;

    // Exactly at the cap: read whole and decoded.
    Answer(JSON(200, PaddedJSON(R"("keysets":[{"id":"00ab","active":true}])", kCap)));
    auto at_cap = mint.Keysets(ctx);
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    ASSERT_EQ(at_cap->size(), 1u);
    EXPECT_EQ((*at_cap)[0].ID, "00ab");

    // One byte more: cut at the cap, so the JSON no longer decodes.
    Answer(JSON(200, PaddedJSON(R"("keysets":[{"id":"00ab","active":true}])", kCap + 1)));
    // The padded object ends in a quote and a brace, so losing one byte removes exactly the
    // closing brace. The keysets before it are intact, and the answer must still be rejected as a
    // whole.
    auto over = mint.Keysets(ctx);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::Decode) << over.error().message();
    EXPECT_FALSE(AsMintError(over.error()).has_value());

    // A refusal over the cap is still a refusal, its detail the first 4 MiB.
    Answer(Text(502, std::string(kCap + 65536, 'x')));
    auto refused = mint.Keysets(ctx);
    ASSERT_FALSE(refused);
    auto me = AsMintError(refused.error());
    ASSERT_TRUE(me.has_value()) << refused.error().message();
    EXPECT_EQ(me->Status, 502);
    EXPECT_EQ(me->Code, 0);
    // The detail kept is kMaxQuoted characters followed by three dots, not everything that was
    // read.
    EXPECT_EQ(me->Detail, std::string(kMaxQuoted, 'x') + "...");

    // A JSON refusal cut at the cap falls back to its text as well.
    Answer(JSON(400, PaddedJSON(R"("detail":"x","code":11001)", kCap + 10)));
    auto cut = mint.Keysets(ctx);
    ASSERT_FALSE(cut);
    me = AsMintError(cut.error());
    ASSERT_TRUE(me.has_value());
    // The start of the body still shows code 11001, but the cut JSON does not parse, so no code is
    // taken from it. The extra 3 in the size below are the dots.
    EXPECT_EQ(me->Code, 0);
    EXPECT_EQ(me->Detail.size(), kMaxQuoted + 3);
}

// A mint may echo what it was sent, and what it was sent includes unspent
// proofs. Neither the error text nor the MintError it carries may hold a
// secret or a C value; the code stays for callers to act on.
TEST_F(MintStub, RefusalsNeverQuoteWhatTheWalletSent)
{
    // The wallet's unspent proof consists of kSecret and this value; kB1 goes out as a blinded
    // output. The three strings are searched for in the errors below.
    const std::string c_value = kB2;
    const std::vector<Proof> inputs = {{64, kID, kSecret, c_value}};
    const std::vector<BlindedMessage> outputs = {{64, kID, kB1}};
    const std::string echoed = R"({"inputs":[{"amount":64,"id":")" + kID + R"(","secret":")" + kSecret + R"(","C":")" +
                               c_value + R"("}]})";
    struct Case {
        const char* name;
        Reply reply;
        int64_t code;
    };
    // The first 40 characters of kSecret in capitals. It is both a part of the secret and in other
    // case, so comparing with the exact string that was sent would not find it.
    const std::string upper = R"({"detail": "bad proof )" + std::string{"407915BC212BE61A77E3E6D2AEB4C727980BDA51"} +
                              R"(", "code": 11003})";
    // Dump returns echoed as a quoted JSON string. substr(1) removes its opening quote, so the
    // text continues the detail already begun, and Dump's closing quote ends that detail. The last
    // row carries a NUL, an escape character and a letter outside ASCII.
    const std::vector<Case> cases = {
        {"request quoted in the detail", JSON(400, R"({"detail": "invalid proof in )" + json::Dump(echoed).substr(1) + R"(, "code": 11002})"),
         11002},
        {"request as the whole body", Text(500, echoed, "text/plain"), 0},
        {"secret in capitals", JSON(400, upper), 11003},
        {"control characters", JSON(400, R"({"detail": "a\u0000b\u001b[31mc\u00e9", "code": 1})"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.reply);
        auto got = mint.Swap(ctx, inputs, outputs);
        ASSERT_FALSE(got);
        auto me = AsMintError(got.error());
        ASSERT_TRUE(me.has_value()) << got.error().message();
        // Removing text must not cost the code: callers decide by it, so it has to survive
        // whatever happens to the detail.
        EXPECT_EQ(me->Code, c.code);
        EXPECT_TRUE(IsMintCode(got.error(), c.code));
        // The outer message, the stored detail and the MintError's own message are checked one by
        // one, since a caller may log or show each of them.
        for (const std::string& text : {got.error().message(), me->Detail, me->Message()}) {
            for (const std::string& secret : {kSecret, c_value, kB1}) {
                // No 24 characters of it in a row, in either case.
                for (size_t i = 0; i + 24 <= secret.size(); i += 8) {
                    // The windows start at 0, 8, 16 and so on up to 40, so a leaked run of 31 or
                    // more characters contains at least one whole window.
                    std::string part = secret.substr(i, 24);
                    EXPECT_EQ(text.find(part), std::string::npos) << text;
                    for (char& ch : part) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    EXPECT_EQ(text.find(part), std::string::npos) << text;
                }
            }
            // The 64 leaves room for what surrounds the detail, such as "mint: 400 ", the three
            // dots and " (code 11002)".
            EXPECT_LE(text.size(), kMaxQuoted + 64) << text;
            for (const char ch : text) {
                // Printable ASCII runs from 0x20 to 0x7e. Bytes from 0x80 up fail whether char is
                // signed or not: they are either negative or above the upper limit. The casts
                // print the byte as a number.
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << static_cast<int>(static_cast<unsigned char>(ch));
            }
        }
    }
    // What is left is still worth reading.
    Answer(JSON(400, R"({"detail": "keyset 009a1f293253e41e inactive:\t\t\t\tretry", "code": 12002})"));
    auto inactive = mint.Swap(ctx, inputs, outputs);
    ASSERT_FALSE(inactive);
    // The 16-character keyset id survives, so hiding secrets must not remove short hex that helps
    // a reader. The four tabs are folded into one space.
    EXPECT_EQ(inactive.error().message(), "mint: 400 keyset 009a1f293253e41e inactive: retry (code 12002)");

    // A success answer that does not decode: the JSON reader's message quotes
    // the token it stopped in, here an echoed secret.
    Answer(Text(200, R"({"signatures": [{"C_": ")" + kSecret, "application/json"));
    auto cut = mint.Swap(ctx, inputs, outputs);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Decode);
    EXPECT_EQ(cut.error().message().find(kSecret.substr(0, 24)), std::string::npos) << cut.error().message();
}

// Amounts above 2^53 sats cannot be real; an answer carrying one is not
// taken, whichever operation it answers.
TEST_F(MintStub, AnswersWithImpossibleAmountsAreRefused)
{
    // A double cannot hold this number and would round it to 2^53, which is accepted. The check
    // and the message below therefore need the amount read as an integer.
    const std::string big = "9007199254740993";  // 2^53 + 1
    const std::string max = "9007199254740992";  // 2^53: still taken
    const std::vector<BlindedMessage> outputs = {{8, kID, kB1}};
    const std::vector<Proof> inputs = {{8, kID, kSecret, kB1}};
    auto status = [](const auto& r) { return r ? base::Status{} : base::Status{tl::unexpected(r.error())}; };
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> body;  // amount -> answer
        std::function<base::Status()> call;
        std::string what;
    };
    // The column what is the name the error gives to the offending field; minting, swapping and
    // restoring share "signature amount". Several quote answers omit state or expiry, and with an
    // amount of 2^53 they must still be accepted.
    const std::vector<Case> cases = {
        {"keyset input fee", [](const std::string& a) { return R"({"keysets":[{"id":"00ab","input_fee_ppk":)" + a + "}]}"; },
         [&] { return status(mint.Keysets(ctx)); }, "input fee"},
        {"minted signature",
         [&](const std::string& a) { return R"({"signatures":[{"amount":)" + a + R"(,"id":")" + kID + R"(","C_":")" + kB2 + R"("}]})"; },
         [&] { return status(mint.MintTokens(ctx, "q", outputs, "")); }, "signature amount"},
        {"swap signature",
         [&](const std::string& a) { return R"({"signatures":[{"amount":)" + a + R"(,"id":")" + kID + R"(","C_":")" + kB2 + R"("}]})"; },
         [&] { return status(mint.Swap(ctx, inputs, outputs)); }, "signature amount"},
        {"quote amount", [](const std::string& a) { return R"({"quote":"mq","amount":)" + a + R"(,"fee_reserve":2})"; },
         [&] { return status(mint.NewMeltQuote(ctx, "lnbc1")); }, "quote amount"},
        {"fee reserve", [](const std::string& a) { return R"({"quote":"mq","amount":8,"fee_reserve":)" + a + "}"; },
         [&] { return status(mint.MeltQuoteState(ctx, "mq")); }, "fee reserve"},
        {"melt change",
         [&](const std::string& a) {
             // The quote's own amount is a harmless 8, so the refusal can come from nothing but
             // the amount inside the change list.
             return R"({"quote":"mq","amount":8,"state":"PAID","change":[{"amount":)" + a + R"(,"id":")" + kID + R"(","C_":")" + kB2 + R"("}]})";
         },
         [&] { return status(mint.Melt(ctx, "mq", inputs, outputs)); }, "change amount"},
        {"restored signature",
         [&](const std::string& a) {
             // The echoed output also has amount 8, which leaves the signature as the one place
             // where the limit is crossed.
             return R"({"outputs":[{"amount":8,"id":")" + kID + R"(","B_":")" + kB1 + R"("}],"signatures":[{"amount":)" + a +
                    R"(,"id":")" + kID + R"(","C_":")" + kB2 + R"("}]})";
         },
         [&] { return status(mint.Restore(ctx, outputs)); }, "signature amount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The largest accepted amount goes first. Its success proves that the body is otherwise
        // well formed, so the failure that follows is due to the added 1 alone.
        Answer(JSON(200, c.body(max)));
        auto ok = c.call();
        EXPECT_TRUE(ok) << ok.error().message();
        Answer(JSON(200, c.body(big)));
        auto refused = c.call();
        ASSERT_FALSE(refused);
        // Not a refusal by the mint: the status was 200 and the client rejects the content. For
        // the fee reserve the message reads "mint: fee reserve of 9007199254740993 sats is more
        // than can exist".
        EXPECT_EQ(refused.error().kind(), ErrorKind::Decode);
        EXPECT_EQ(refused.error().message(), "mint: " + c.what + " of " + big + " sats is more than can exist");
    }
}

TEST_F(MintStub, TransportFailuresAndCancellationPassThrough)
{
    Reply drop;
    drop.close = true;
    Answer(drop);
    // A lost answer to a melt does not tell whether the mint acted on it. It must surface as a
    // transport error, so that a caller does not take it for a refusal.
    auto dropped = mint.Melt(ctx, "mq", {}, {});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Transport) << dropped.error().message();
    EXPECT_FALSE(AsMintError(dropped.error()).has_value());

    Reply hold;
    hold.hold = true;
    Answer(hold);
    // Derived from ctx, so cancelling it leaves ctx usable for the last call in this test.
    auto call_ctx = Context::WithCancel(ctx);
    // The client call blocks the test's thread, so the cancellation has to come from another one.
    // The 100 ms give the request time to get under way first.
    std::thread canceller([call_ctx] {
        std::this_thread::sleep_for(100ms);
        call_ctx->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto cancelled = mint.MeltQuoteState(call_ctx, "mq");
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled) << cancelled.error().message();
    // Far below the client's 90 second timeout, so a pass means that the cancellation ended the
    // call and not the timeout.
    EXPECT_LT(took, 10s);

    // Port 1 on loopback is expected to have no listener, so the connection itself fails. This
    // covers an error before a request is sent, where the dropped reply above covers one after it.
    auto nothing_listens = NewMint("http://127.0.0.1:1").Keysets(ctx);
    ASSERT_FALSE(nothing_listens);
    EXPECT_EQ(nothing_listens.error().kind(), ErrorKind::Transport);
}

}  // namespace
}  // namespace larkpost::cashu
