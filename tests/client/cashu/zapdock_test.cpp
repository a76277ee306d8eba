// The Zapdock client against an in-process HTTP stub: the exact requests and
// signed headers it sends, how it reads the answer envelope and refusals, the
// paged quote listing and its cap, and the answer cap.
#include "client/cashu/zapdock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "internal/http/excerpt.h"
#include "internal/nostr/event.h"
#include "internal/nostr/hex.h"
#include "tests/client/cashu/stub.h"
#include "tests/internal/nostr/crosscheck.h"
#include "tests/testkit/nostr_header.h"

namespace larkpost::cashu {

// The header on its own, for the cases no public operation sends.
class ZapdockPeer {
public:
    // Forwards to the client's own auth, so a test can sign a method no operation uses, such as
    // "patch", and look at the header without a request going out.
    static base::Result<std::string> Auth(const Zapdock& z, std::string_view method, std::string_view path,
                                          std::string_view body)
    {
        return z.auth(method, path, body);
    }
};

namespace {

using base::Context;
using base::ErrorKind;
using namespace testing;  // the stub service and its answers

// The secret key of BIP-340 test vector 1 and its public key.
constexpr char kSecret[] = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
constexpr char kPubkey[] = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
constexpr char kQuotesPath[] = "/api/v2/wallet/quotes";
// 4 MiB (4 * 1024 * 1024). The client is expected to set this as its max_body, and the answer cap
// test pads its answers around it.
constexpr size_t kCap = 4194304;

// A failed parse is recorded without stopping the test, and the caller then gets a default key.
// Range is not judged here: the bad keys of the NewZapdock test must parse, so that the refusal
// they check comes from NewZapdock.
nostr::SecretKey Key(std::string_view hex)
{
    auto sk = nostr::SecretKey::FromHex(hex);
    EXPECT_TRUE(sk) << sk.error().message();
    return sk ? *sk : nostr::SecretKey{};
}

// Hashes with OpenSSL directly, so the payload tag is compared with a digest the client had no
// part in. The result is 64 hex digits for the 32 bytes.
std::string Sha256Hex(std::string_view data)
{
    std::array<uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return nostr::HexEncode(digest);
}

// Whole Unix seconds, the unit of an event's created_at, so the two can be compared directly.
int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A success envelope around data (JSON text).
Reply Data(const std::string& data) { return JSON(200, R"({"error":false,"message":"ok","data":)" + data + "}"); }

// Appended, not concatenated: "q" + std::to_string(i) trips g++ 12's
// -Wrestrict false positive in optimised builds.
std::string QuoteID(size_t i) { return std::string{"q"}.append(std::to_string(i)); }

// The quote the stub lists at position i of the account.
nlohmann::json QuoteAt(size_t i)
{
    // Each member follows from i, so a test can work out what it should get back. Position 0 is
    // amount 21, PAID, locked, paid at 1700000000; position 1 is amount 22, ISSUED, not locked,
    // paid at 1700000001.
    return {{"mintUrl", "https://mint.example/"},
            {"quoteId", QuoteID(i)},
            {"amount", 21 + i},
            {"state", i % 2 ? "ISSUED" : "PAID"},
            {"locked", i % 3 == 0},
            {"paidAt", 1700000000 + static_cast<int64_t>(i)}};
}

// A page of the listing: quotes from..from+n-1.
Reply Page(size_t from, size_t n)
{
    // Starts as an explicit array because a default json value is null: with n = 0 the page must
    // carry "quotes":[] and not "quotes":null.
    nlohmann::json quotes = nlohmann::json::array();
    for (size_t i = from; i < from + n; ++i) quotes.push_back(QuoteAt(i));
    return Data(nlohmann::json{{"quotes", quotes}}.dump());
}

// The offset a listing request asks for, or -1.
long OffsetOf(const Received& r)
{
    // The leading "&" is part of the search, so the offset must follow another parameter, as it
    // does after limit=50. The 8 skips "&offset=", and stol stops at the next "&":
    // "&offset=50&since=7" gives 50.
    const auto at = r.target.find("&offset=");
    if (at == std::string::npos) return -1;
    return std::stol(r.target.substr(at + 8));
}

// Ties a client to the stub server for one test. googletest builds a new fixture for each TEST_F,
// so the request log starts empty there, but it keeps growing within a test; loops over cases
// therefore note its size first and look at what came after.
class ZapdockStub : public ServiceStub {
protected:
    // An account holding `total` quotes, listed by offset.
    void Account(size_t total)
    {
        // total is captured by value because the handler runs long after Account has returned.
        Answer([total](const Received& r) {
            const long offset = OffsetOf(r);
            // A listing request without an offset is refused rather than served as the first page,
            // so a client that stopped sending it would fail the test.
            if (offset < 0) return JSON(400, R"({"error":true,"message":"no offset"})");
            // Clamped so that total - from below cannot wrap around. With 120 quotes, offset 100
            // gives a page of 20, and offset 150 gives from = 120 and an empty page.
            const size_t from = std::min(total, static_cast<size_t>(offset));
            return Page(from, std::min<size_t>(50, total - from));
        });
    }

    // Covers the requests since the fixture was built, not since the last Answer, with -1 for any
    // that carries no offset.
    std::vector<long> OffsetsAsked() const
    {
        std::vector<long> offsets;
        for (const auto& r : server.requests()) offsets.push_back(OffsetOf(r));
        return offsets;
    }

    Zapdock Make(const nostr::SecretKey& sk)
    {
        // Trailing slashes are dropped, so paths never start with "//".
        auto z = NewZapdock(server.URL("//"), sk);
        // ASSERT macros need a function returning void, so a failure is only recorded here before
        // the value is taken.
        EXPECT_TRUE(z) << z.error().message();
        return std::move(z).value();
    }

    // Initialised after the ServiceStub base is built, which Make relies on when it asks the
    // server for its URL.
    Zapdock zapdock = Make(Key(kSecret));
};

TEST(NewZapdock, TrimsTheURLChecksTheKeyAndConfiguresItsOwnClient)
{
    for (const char* url : {"https://zap.test", "https://zap.test/", "https://zap.test///"}) {
        auto z = NewZapdock(url, Key(kSecret));
        ASSERT_TRUE(z) << z.error().message();
        EXPECT_EQ(z->URL(), "https://zap.test") << url;
    }
    // A path in the base URL is kept; the slash at its end is what goes.
    auto z = NewZapdock("https://zap.test/base/", Key(kSecret));
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->URL(), "https://zap.test/base");
    EXPECT_EQ(z->Pubkey(), kPubkey);
    // The limits are read from the client's own HTTP options, so a changed default shows up here
    // without a slow or huge answer having to be served.
    const http::Options& o = z->HTTP().options();
    EXPECT_EQ(o.timeout, std::chrono::milliseconds{30000});
    EXPECT_EQ(o.max_body, kCap);
    EXPECT_EQ(o.user_agent, "larkpost-wallet");

    // Zero, the group order and anything above it are no secret keys.
    for (const std::string& bad : {std::string(64, '0'),
                                   std::string{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
                                   std::string(64, 'f')}) {
        // Valid keys run from 1 to the group order minus 1. The three values stand just below that
        // range, on the first value past it, and at the largest 32-byte number.
        auto r = NewZapdock("https://zap.test", Key(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
        // rfind from position 0 tests for a prefix; the reason after it is left open.
        EXPECT_EQ(r.error().message().rfind("zapdock: bad secret key: ", 0), 0u) << r.error().message();
    }
}

// Every operation: method, target, body byte for byte, headers, and the
// signed event in the Authorization header.
TEST_F(ZapdockStub, SendsEachRequestExactly)
{
    const std::string lock_body = R"({"lockQuotes":true})";
    // One row per call. The operations return different result types, so each lambda reduces its
    // own to whether it succeeded, and the details are checked on the request instead.
    struct Case {
        const char* name;
        std::function<bool()> call;
        Reply answer;
        std::string method, path, query, body;  // body empty: none is sent
    };
    const std::vector<Case> cases = {
        {"SetMint", [&] { return zapdock.SetMint(ctx, "https://mint.example/a?b=<c>&d").has_value(); },
         Data("{}"), "PATCH", "/api/v2/user/mint", "",
         R"({"mint_url":"https://mint.example/a?b=\u003cc\u003e\u0026d"})"},
        {"SetLock", [&] { return zapdock.SetLock(ctx).has_value(); }, Data("null"), "PATCH", "/api/v2/user/lock", "",
         lock_body},
        {"User", [&] { return zapdock.User(ctx).has_value(); }, Data(R"({"user":{}})"), "GET", "/api/v2/user/info",
         "", ""},
        {"Quotes since 0", [&] { return zapdock.Quotes(ctx, 0).has_value(); }, Page(0, 0), "GET", kQuotesPath,
         "limit=50&offset=0", ""},
        {"Quotes since a time", [&] { return zapdock.Quotes(ctx, 1700000000).has_value(); }, Page(0, 3), "GET",
         kQuotesPath, "limit=50&offset=0&since=1700000000", ""},
        {"Quotes since a negative time", [&] { return zapdock.Quotes(ctx, -5).has_value(); }, Page(0, 0), "GET",
         kQuotesPath, "limit=50&offset=0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.answer);
        const size_t before = server.requests().size();
        // Taken before the call; together with the Now() read after it, this brackets created_at
        // without assuming how long the call takes.
        const int64_t t0 = Now();
        EXPECT_TRUE(c.call());
        ASSERT_EQ(server.requests().size(), before + 1) << "exactly one request per call";
        const Received r = server.requests().back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.query.empty() ? c.path : c.path + "?" + c.query);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("User-Agent"), "larkpost-wallet");
        // A request without a body must not carry the header at all, which shows as nullopt and
        // not as an empty string.
        const std::optional<std::string> content_type =
            c.body.empty() ? std::nullopt : std::optional<std::string>{"application/json"};
        EXPECT_EQ(r.Header("Content-Type"), content_type);
        ExpectOnlyHeaders(r, {"user-agent", "content-type", "authorization"});

        const auto auth = r.Header("Authorization");
        // Fatal, because the next line dereferences the header.
        ASSERT_TRUE(auth.has_value());
        const nostr::Event ev = testkit::DecodeHeader(*auth).ev;
        EXPECT_TRUE(nostr::Verify(ev));
        // 27235 is the event kind NIP-98 sets aside for HTTP auth; u, method and payload are its
        // tag names.
        EXPECT_EQ(ev.kind, 27235);
        EXPECT_EQ(ev.pubkey, kPubkey);
        EXPECT_EQ(ev.content, "");
        EXPECT_GE(ev.created_at, t0);
        EXPECT_LE(ev.created_at, Now());
        std::vector<std::vector<std::string>> want = {{"u", server.URL(c.path)}, {"method", c.method}};
        // Guards the indexing of the first three tags. The exact count depends on the body and is
        // settled below: 3 without one, 4 with one.
        ASSERT_GE(ev.tags.size(), 3u);
        EXPECT_EQ(ev.tags[0], want[0]) << "the query never enters the u tag";
        EXPECT_EQ(ev.tags[1], want[1]);
        ASSERT_EQ(ev.tags[2].size(), 2u);
        EXPECT_EQ(ev.tags[2][0], "n");
        // The nonce is 16 lower-case hex digits. Its value is random, so its form is checked here
        // and its freshness in the next test.
        EXPECT_EQ(ev.tags[2][1].size(), 16u);
        EXPECT_EQ(ev.tags[2][1].find_first_not_of("0123456789abcdef"), std::string::npos);
        if (c.body.empty()) {
            EXPECT_EQ(ev.tags.size(), 3u) << "no payload tag without a body, never a nonce tag";
        } else {
            ASSERT_EQ(ev.tags.size(), 4u);
            // The digest is taken over the bytes the server received, so a body serialised once
            // for signing and again, differently, for sending would fail.
            EXPECT_EQ(ev.tags[3], (std::vector<std::string>{"payload", Sha256Hex(r.body)}));
        }
    }
    // The lock request's payload is the digest of exactly those 19 bytes.
    const Received lock = server.requests()[1];
    // The body is spelled out once more instead of using lock_body, so a slip in that constant
    // cannot hide.
    EXPECT_EQ(testkit::DecodeHeader(*lock.Header("Authorization")).ev.tags.at(3).at(1),
              Sha256Hex("{\"lockQuotes\":true}"));
}

TEST_F(ZapdockStub, HeaderKeepsTheMethodAsGivenWithAFreshNonce)
{
    // Two headers from the same input, most likely within the same second. created_at cannot be
    // counted on to tell them apart, so the nonce must.
    auto a = ZapdockPeer::Auth(zapdock, "patch", "/p", "x");
    auto b = ZapdockPeer::Auth(zapdock, "patch", "/p", "x");
    ASSERT_TRUE(a && b);
    const nostr::Event ea = testkit::DecodeHeader(*a).ev;
    const nostr::Event eb = testkit::DecodeHeader(*b).ev;
    EXPECT_EQ(ea.tags[1], (std::vector<std::string>{"method", "patch"}));
    EXPECT_NE(ea.tags[2][1], eb.tags[2][1]);
    // A Nostr event id is a hash that covers the tags, so a new nonce also means a new id.
    EXPECT_NE(ea.id, eb.id);
    EXPECT_TRUE(server.requests().empty()) << "the header alone sends nothing";
}

// Status 300 or more, or "error" true under any status, is a refusal whose
// text names the method, the path without query, the status and the reason.
TEST_F(ZapdockStub, RefusalsNameMethodPathStatusAndReason)
{
    const std::string page = "<html><body>" + std::string(10000, 'e') + "</body></html>";
    const std::string q = std::string{"zapdock GET "} + kQuotesPath + ": ";
    struct Case {
        const char* name;
        Reply reply;
        std::function<base::Status()> call;
        std::string want;
    };
    // Turns the typed result into a plain Status, so that calls with and without a result fit the
    // same table column.
    auto quotes = [&] {
        auto r = zapdock.Quotes(ctx, 0);
        return r ? base::Status{} : base::Status{tl::unexpected(r.error())};
    };
    auto user = [&] {
        auto r = zapdock.User(ctx);
        return r ? base::Status{} : base::Status{tl::unexpected(r.error())};
    };
    auto lock = [&] { return zapdock.SetLock(ctx); };
    auto mint = [&] { return zapdock.SetMint(ctx, "https://mint.example"); };
    // The reason is the "message" member where the body has one, and otherwise the body itself
    // without its surrounding white space. Either a status of 300 or more or a true "error" is
    // enough: 404 with "error":false is a refusal, and so is 200 with "ERROR":true. A long body is
    // quoted as its excerpt, and an empty one leaves nothing after the status and its space.
    const std::vector<Case> cases = {
        {"error true under 200", JSON(200, R"({"error": true, "message": "m"})"), quotes, q + "200 m"},
        {"plain-text 401", Text(401, "\nunauthorized\n"), quotes, q + "401 unauthorized"},
        {"error true without message", JSON(200, R"( {"error":true} )"), quotes, q + R"(200 {"error":true})"},
        {"status alone with a message", JSON(404, R"({"error":false,"message":"no such user","data":{}})"), user,
         "zapdock GET /api/v2/user/info: 404 no such user"},
        {"members in other case", JSON(200, R"({"ERROR":true,"Message":"quota"})"), user,
         "zapdock GET /api/v2/user/info: 200 quota"},
        {"error of the wrong type still reads the message", JSON(400, R"({"error":"yes","message":"bad"})"), mint,
         "zapdock PATCH /api/v2/user/mint: 400 bad"},
        {"PATCH refused", JSON(403, R"({"error":true,"message":"forbidden"})"), lock,
         "zapdock PATCH /api/v2/user/lock: 403 forbidden"},
        {"refusal of a call without result under 200", JSON(200, R"({"error":true,"message":"nope"})"), lock,
         "zapdock PATCH /api/v2/user/lock: 200 nope"},
        {"long page cut to an excerpt", Text(502, "\r\n" + page + "\n", "text/html"), user,
         "zapdock GET /api/v2/user/info: 502 " + http::Excerpt(page)},
        {"empty body", Text(500, ""), user, "zapdock GET /api/v2/user/info: 500 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.reply);
        const size_t before = server.requests().size();
        const base::Status st = c.call();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.want);
        // Several of these bodies are not JSON or hold no data, yet the refusal must win over a
        // complaint about decoding.
        EXPECT_NE(st.error().kind(), ErrorKind::Decode);
        EXPECT_EQ(server.requests().size(), before + 1) << "nothing is retried";
        // The refusal is found through wrappers, with the answer's status.
        const ZapdockError* refusal = AsZapdockError(base::Error::Wrap("claim: ", st.error()));
        ASSERT_NE(refusal, nullptr);
        // For an envelope refused under 200 this is 200, so callers cannot take a status below 300
        // as a sign of success.
        EXPECT_EQ(refusal->Status, c.reply.status);
    }
    // Without this the excerpt row would still pass if Excerpt returned its input whole.
    EXPECT_LT(http::Excerpt(page).size(), page.size()) << "the long page must really be cut";
}

TEST_F(ZapdockStub, DecodesRecordsWithoutRegardToCase)
{
    // Member names match in any mix of case, and the unknown "extra" is passed over.
    Answer(Data(R"({"USER":{"PubKey":"ab","mintURL":"https://mint.example/","LOCKQUOTE":true,"extra":1}})"));
    auto user = zapdock.User(ctx);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Pubkey, "ab");
    EXPECT_EQ(user->MintURL, "https://mint.example/");
    EXPECT_TRUE(user->LockQuote);
    EXPECT_EQ(user->Name, "") << "absent members stay empty";

    // A null member reads the same as an absent one: mintUrl comes back empty and the record still
    // decodes.
    Answer(Data(R"({"user":{"pubkey":"cd","mintUrl":null,"lockQuote":false,"name":"agent"}})"));
    user = zapdock.User(ctx);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Pubkey, "cd");
    EXPECT_EQ(user->MintURL, "");
    EXPECT_EQ(user->Name, "agent");

    // The amount is the largest uint64, which neither a signed 64-bit integer nor a double can
    // hold exactly, so it must be read as unsigned throughout. paidAt is signed and may be
    // negative. The second quote has nothing but an id and shows the defaults.
    Answer(Data(R"({"Quotes":[{"MINTURL":"https://m/","QuoteId":"q9","AMOUNT":18446744073709551615,)"
                R"("State":"PAID","LOCKED":true,"paidat":-3},{"quoteId":"q10"}]})"));
    auto quotes = zapdock.Quotes(ctx, 0);
    ASSERT_TRUE(quotes) << quotes.error().message();
    ASSERT_EQ(quotes->size(), 2u);
    const ZapdockQuote& a = (*quotes)[0];
    EXPECT_EQ(a.MintURL, "https://m/");
    EXPECT_EQ(a.QuoteID, "q9");
    EXPECT_EQ(a.Amount, UINT64_MAX);
    EXPECT_EQ(a.State, "PAID");
    EXPECT_TRUE(a.Locked);
    EXPECT_EQ(a.PaidAt, -3);
    const ZapdockQuote& b = (*quotes)[1];
    EXPECT_EQ(b.QuoteID, "q10");
    EXPECT_EQ(b.MintURL, "");
    EXPECT_EQ(b.Amount, 0u);
    EXPECT_FALSE(b.Locked);

    // Written back in declared order, "name" only when set.
    EXPECT_EQ(json::Encode(ZapdockUser{"p", "m", true, ""}), R"({"pubkey":"p","mintUrl":"m","lockQuote":true})");
    EXPECT_EQ(json::Encode(ZapdockQuote{"m", "q", 1, "PAID", false, 2}),
              R"({"mintUrl":"m","quoteId":"q","amount":1,"state":"PAID","locked":false,"paidAt":2})");
}

// A call with a result needs "data" that decodes; one without ignores the
// answer beyond the refusal test.
TEST_F(ZapdockStub, DataIsNeededOnlyWhereAResultIs)
{
    // None of these is a refusal: the status is 200 and no "error" is true, not even in the bodies
    // that fail to parse. What separates the calls is whether they need data.
    const std::vector<std::pair<const char*, Reply>> without_data = {
        {"no data", JSON(200, R"({"error":false,"message":"ok"})")},
        {"data null", Data("null")},
        {"empty body", Text(200, "")},
        {"not JSON", Text(200, "OK")},
    };
    for (const auto& [name, reply] : without_data) {
        SCOPED_TRACE(name);
        Answer(reply);
        auto user = zapdock.User(ctx);
        ASSERT_FALSE(user);
        EXPECT_EQ(user.error().kind(), ErrorKind::Decode) << user.error().message();
        auto quotes = zapdock.Quotes(ctx, 0);
        ASSERT_FALSE(quotes);
        EXPECT_EQ(quotes.error().kind(), ErrorKind::Decode) << quotes.error().message();
        // The same answers that fail User and Quotes satisfy the calls without a result.
        EXPECT_TRUE(zapdock.SetLock(ctx));
        EXPECT_TRUE(zapdock.SetMint(ctx, "https://mint.example"));
    }

    // One payload serves both calls, User reading "user" and Quotes reading "quotes". In the
    // negative amount row the user is a fine empty record, and it is the quotes that fail, since
    // -1 does not fit an unsigned amount.
    const std::vector<std::pair<const char*, std::string>> bad_data = {
        {"data of the wrong type", R"("user")"},
        {"user of the wrong type", R"({"user":[]})"},
        {"negative amount", R"({"user":{},"quotes":[{"amount":-1}]})"},
        {"quotes not a list", R"({"user":{"lockQuote":"yes"},"quotes":{}})"},
    };
    for (const auto& [name, data] : bad_data) {
        SCOPED_TRACE(name);
        Answer(Data(data));
        auto user = zapdock.User(ctx);
        auto quotes = zapdock.Quotes(ctx, 0);
        // Which of the two fails differs by row, so at least one must, and whichever does must say
        // Decode.
        EXPECT_FALSE(user && quotes) << "one of the two records must fail";
        if (!user) {
            EXPECT_EQ(user.error().kind(), ErrorKind::Decode) << user.error().message();
        }
        if (!quotes) {
            EXPECT_EQ(quotes.error().kind(), ErrorKind::Decode) << quotes.error().message();
        }
    }
}

TEST_F(ZapdockStub, ListsPageByPageUntilAShortPage)
{
    struct Case {
        size_t total;
        std::vector<long> offsets;
    };
    // A page of fewer than 50 ends the listing, so a total that is a multiple of 50 costs one more
    // request, answered with an empty page: 50 quotes take offsets 0 and 50, and 150 take four
    // requests. 120 end on the page of 20 at offset 100.
    const std::vector<Case> cases = {{0, {0}}, {49, {0}}, {50, {0, 50}}, {120, {0, 50, 100}}, {150, {0, 50, 100, 150}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quotes: " + std::to_string(c.total));
        Account(c.total);
        const size_t before = server.requests().size();
        auto quotes = zapdock.Quotes(ctx, 0);
        ASSERT_TRUE(quotes) << quotes.error().message();
        ASSERT_EQ(quotes->size(), c.total);
        for (size_t i = 0; i < c.total; ++i) {
            EXPECT_EQ((*quotes)[i].QuoteID, QuoteID(i)) << "in the order received";
            EXPECT_EQ((*quotes)[i].Amount, 21 + i);
        }
        const auto all = server.requests();
        std::vector<long> offsets;
        for (size_t i = before; i < all.size(); ++i) {
            offsets.push_back(OffsetOf(all[i]));
            // Compared in full, so a since parameter slipping in for 0 would show.
            EXPECT_EQ(all[i].target, std::string{kQuotesPath} + "?limit=50&offset=" + std::to_string(offsets.back()));
            // Pages differ in their query alone, so they all sign the same u.
            EXPECT_EQ(testkit::DecodeHeader(*all[i].Header("Authorization")).ev.tags.at(0).at(1),
                      server.URL(kQuotesPath));
        }
        EXPECT_EQ(offsets, c.offsets);
    }
}

// An error on a later page drops the quotes of the earlier ones.
TEST_F(ZapdockStub, AFailingLaterPageLosesEverything)
{
    struct Case {
        const char* name;
        Reply second;
        ErrorKind kind;
        std::string message;  // empty: any
    };
    // Each row is the answer to the second page. The refusal's text is fixed in full; for the
    // other two the kind of error is what matters.
    const std::vector<Case> cases = {
        {"refused", JSON(503, R"({"error":true,"message":"busy"})"), ErrorKind::Refused,
         std::string{"zapdock GET "} + kQuotesPath + ": 503 busy"},
        {"undecodable", Data(R"({"quotes":"many"})"), ErrorKind::Decode, ""},
        {"connection dropped", [] {
             Reply r;
             r.close = true;
             return r;
         }(),
         ErrorKind::Transport, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.requests().size();
        // The first page must be full, or the client would stop there and never meet the second
        // answer.
        Answer([&c](const Received& r) { return OffsetOf(r) == 0 ? Page(0, 50) : c.second; });
        auto quotes = zapdock.Quotes(ctx, 0);
        ASSERT_FALSE(quotes);
        EXPECT_EQ(quotes.error().kind(), c.kind) << quotes.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(quotes.error().message(), c.message);
        }
        // libcurl may send a request again once on a fresh connection when a
        // reused one turns out closed; the listing itself goes no further.
        const auto all = server.requests();
        ASSERT_GE(all.size(), before + 2);
        for (size_t i = before; i < all.size(); ++i) EXPECT_LE(OffsetOf(all[i]), 50) << "stops at the failing page";
    }
}

TEST_F(ZapdockStub, StopsAServiceThatAnswersFullPagesForever)
{
    // Serves a full page at whatever offset is asked. max turns the -1 of a request without offset
    // into 0 before the cast, which would otherwise make it a huge number.
    Answer([](const Received& r) { return Page(static_cast<size_t>(std::max(0L, OffsetOf(r))), 50); });
    auto quotes = zapdock.Quotes(ctx, 7);
    ASSERT_FALSE(quotes);
    // The cap is an error and not a shortened list: the 100 * 50 quotes already read are not
    // handed out as if they were the whole account.
    EXPECT_EQ(quotes.error().message(),
              std::string{"zapdock GET "} + kQuotesPath + ": still full after 100 pages (5000 quotes); listing stopped");
    // Read before the next listing, because the log covers the whole test. The 100 offsets run
    // from 0 to 4950, and since=7 is still there on the last one.
    const std::vector<long> offsets = OffsetsAsked();
    ASSERT_EQ(offsets.size(), static_cast<size_t>(kZapdockMaxPages));
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], static_cast<long>(50 * i));
    EXPECT_EQ(server.requests().back().target, std::string{kQuotesPath} + "?limit=50&offset=4950&since=7");

    // One short page below the cap still ends the listing normally.
    Account(99 * 50 + 1);
    // 4951 quotes fill 99 pages and put one on the 100th. That page is the last one allowed, but
    // being short it ends the listing without an error.
    auto almost = zapdock.Quotes(ctx, 0);
    ASSERT_TRUE(almost) << almost.error().message();
    EXPECT_EQ(almost->size(), size_t{99 * 50 + 1});
}

// Pages longer than asked for: the listing stops at the first, says what it
// saw, and reads no further page (a service once answered 74,000 quotes a
// page, hundreds of megabytes in one claim).
TEST_F(ZapdockStub, RefusesPagesLongerThanAskedFor)
{
    const std::string where = std::string{"zapdock GET "} + kQuotesPath + ": ";
    // A page of 50 quotes whose ids are padded until the answer has `size` bytes.
    auto bulky = [](size_t size) {
        nlohmann::json quotes = nlohmann::json::array();
        for (size_t i = 0; i < 50; ++i) quotes.push_back(QuoteAt(i));
        const size_t plain = Page(0, 50).body.size();
        // Swaps the 2-byte id "q0" for a run of x, which JSON writes one byte each: for a size 100
        // above the plain page the id becomes 102 bytes, and the answer grows by exactly 100. A
        // size at or below the plain one is not reached; the id is then a single x.
        quotes[0]["quoteId"] = std::string(size > plain ? size - plain + QuoteID(0).size() : 1, 'x');
        return Data(nlohmann::json{{"quotes", quotes}}.dump());
    };
    struct Case {
        const char* name;
        Reply second;
        std::string message;
    };
    // Two limits, each met without the other. 51 quotes are small but one too many; the bulky page
    // holds the right number in too many bytes. The 74,000 are over both, and the size is what
    // gets reported. Pages count from 1, so offset 50 is page 2.
    const std::vector<Case> cases = {
        {"51 quotes", Page(50, 51), where + "page 2 holds 51 quotes, 50 were asked for; listing stopped"},
        {"74,000 quotes", Page(50, 74000),
         where + "page 2 is " + std::to_string(kZapdockMaxPageAnswer) + " bytes or more; listing stopped"},
        {"50 quotes in too many bytes", bulky(kZapdockMaxPageAnswer + 10),
         where + "page 2 is " + std::to_string(kZapdockMaxPageAnswer) + " bytes or more; listing stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.requests().size();
        Answer([&c](const Received& r) { return OffsetOf(r) == 0 ? Page(0, 50) : c.second; });
        auto quotes = zapdock.Quotes(ctx, 0);
        ASSERT_FALSE(quotes);
        // The status was 200 and the envelope reported success; the client itself turns the page
        // down.
        EXPECT_EQ(quotes.error().kind(), ErrorKind::Refused);
        EXPECT_EQ(quotes.error().message(), c.message);
        const auto all = server.requests();
        for (size_t i = before; i < all.size(); ++i) EXPECT_LE(OffsetOf(all[i]), 50) << "no page after the refused one";
    }
    // Just under the cap is an ordinary page.
    Answer([&](const Received& r) { return OffsetOf(r) == 0 ? bulky(kZapdockMaxPageAnswer - 100) : Page(50, 0); });
    // The bulky page holds 50 quotes and so counts as full; the empty page at offset 50 is what
    // ends the listing.
    auto fits = zapdock.Quotes(ctx, 0);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->size(), 50u);
}

TEST_F(ZapdockStub, ReadsAnswersThroughTheFourMebibyteCap)
{
    // A user record padded to `size` bytes of envelope.
    auto padded = [](size_t size) { return PaddedJSON(R"("error":false,"data":{"user":{"pubkey":"ab"}})", size); };
    Answer(JSON(200, padded(kCap)));
    // An answer of exactly kCap bytes is still read whole, so the cap is inclusive.
    auto at_cap = zapdock.User(ctx);
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    EXPECT_EQ(at_cap->Pubkey, "ab");

    // 5 MiB: cut at the cap, the envelope no longer decodes and has no data.
    Answer(JSON(200, padded(5 << 20)));
    auto over = zapdock.User(ctx);
    ASSERT_FALSE(over);
    // The HTTP layer does not report the cut as an error, so it surfaces only when the envelope is
    // decoded.
    EXPECT_EQ(over.error().kind(), ErrorKind::Decode) << over.error().message();
    // A call without result does not need the envelope.
    EXPECT_TRUE(zapdock.SetLock(ctx));

    // A 5 MiB refusal quotes an excerpt of the part that was read.
    const std::string huge(5 << 20, 'r');
    Answer(Text(500, huge));
    auto refused = zapdock.User(ctx);
    ASSERT_FALSE(refused);
    // The excerpt is taken over the first 4194304 bytes, the part the client kept, and not over
    // the 5242880 that were sent.
    EXPECT_EQ(refused.error().message(),
              "zapdock GET /api/v2/user/info: 500 " + http::Excerpt(std::string_view{huge}.substr(0, kCap)));
}

TEST_F(ZapdockStub, TransportErrorsPassUnchanged)
{
    // The stub closes the connection instead of answering.
    Reply drop;
    drop.close = true;
    Answer(drop);
    auto dropped = zapdock.User(ctx);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Transport);
    // The text starts with the method and the full URL and has no "zapdock " in front, unlike a
    // refusal: the error is handed on as the HTTP layer made it.
    EXPECT_EQ(dropped.error().message().rfind("GET " + server.URL("/api/v2/user/info") + ": ", 0), 0u)
        << dropped.error().message();

    // Cancelled before the call starts. The stub has a good answer ready, so the failure can come
    // from the context alone.
    auto cancelled = Context::WithCancel(Context::Background());
    cancelled->Cancel();
    Answer(Data("{}"));
    auto st = zapdock.SetLock(cancelled);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled) << st.error().message();
}

// nostr-tools, an independent implementation, checks the headers that went
// out: id, signature, kind, created_at, the u and method tags, the nonce and
// the payload digest of the bytes sent.
TEST_F(ZapdockStub, HeadersAcceptedByNostrTools)
{
    nlohmann::json cases = nlohmann::json::array();
    // Each round signs with a new random key and makes five requests: two pages for the 60 quotes,
    // then SetMint, SetLock and User. The round number doubles as since, so round 0 lists without
    // the parameter and the others with it.
    for (int round = 0; round < 4; ++round) {
        const Zapdock z = Make(nostr::SecretKey::Generate());
        Account(60);
        ASSERT_TRUE(z.Quotes(ctx, round));
        Answer(Data(R"({"user":{}})"));
        // Characters that may be escaped and one beyond ASCII, so the payload digest is checked on
        // a body where the encoding matters.
        ASSERT_TRUE(z.SetMint(ctx, "https://mint.example/<\u00e9>&"));
        ASSERT_TRUE(z.SetLock(ctx));
        ASSERT_TRUE(z.User(ctx));
    }
    for (const Received& r : server.requests()) {
        // The query is cut off because the u tag leaves it out. Without a "?" find returns npos,
        // and substr keeps the whole target.
        const std::string path = r.target.substr(0, r.target.find('?'));
        cases.push_back({{"header", *r.Header("Authorization")},
                         {"url", server.URL(path)},
                         {"method", r.method},
                         {"method_tag", r.method},
                         {"body", r.body},
                         {"difficulty", 0}});
    }
    // The method exactly as given, lower case included.
    for (const char* method : {"patch", "Get"}) {
        // Signed but never sent, so the body and URL for these two cases are given by hand.
        auto h = ZapdockPeer::Auth(zapdock, method, "/api/v2/user/lock", "{}");
        ASSERT_TRUE(h) << h.error().message();
        cases.push_back({{"header", *h},
                         {"url", server.URL("/api/v2/user/lock")},
                         {"method", method},
                         {"method_tag", method},
                         {"body", "{}"},
                         {"difficulty", 0}});
    }
    // Keeps the cross-check from passing on fewer headers than intended: 20 sent by the four
    // rounds and 2 made directly.
    ASSERT_EQ(cases.size(), 4u * 5 + 2);
    LARKPOST_EXPECT_CROSSCHECK("headers", cases);
}

}  // namespace
}  // namespace larkpost::cashu
