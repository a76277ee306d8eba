/*
 * Builds signed request headers, decodes them again and checks the event inside: its tags and
 * their order, its signature, its time and the layout of its JSON. Failures of the proof-of-work
 * search and of the random source are provoked to see that they come back as errors. The last test
 * hands a batch of headers, with the inputs they were made from, to a separate crosscheck.
 */
#include "internal/auth/nip98.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/random.h"
#include "internal/nostr/event.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/pow.h"
#include "tests/internal/nostr/crosscheck.h"
#include "tests/testkit/nostr_header.h"

namespace larkpost::auth {
namespace {

// The secret key of BIP-340 test vector 1 and its public key.
constexpr char kSecret[] = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
// Belongs to kSecret: change one and the other must follow.
constexpr char kPubkey[] = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

// Both results are dereferenced unchecked, so hex has to be a valid secret key.
nostr::Keypair pairOf(std::string_view hex) { return *nostr::Keypair::FromSecret(*nostr::SecretKey::FromHex(hex)); }

using Decoded = testkit::DecodedHeader;

Decoded decodeHeader(const std::string& header) { return testkit::DecodeHeader(header); }

// Works out the digest directly with OpenSSL, so the payload tag is compared with a value the
// header code did not produce.
std::string sha256Hex(std::string_view body)
{
    std::array<uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
    return nostr::HexEncode(digest);
}

// Uses EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
int zeroBits(const std::string& id_hex)
{
    std::array<uint8_t, 32> id{};
    EXPECT_TRUE(nostr::HexDecodeInto(id_hex, id));
    return nostr::LeadingZeroBits(id);
}

TEST(Header, TagsPerRequestShape)
{
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        // Zero and below ask for no proof of work, so such rows expect no "nonce" tag.
        int difficulty;
        std::string body;
        // The expected tag names in order. The first three are fixed, "payload" follows when there
        // is a body, and "nonce" comes last when the difficulty is above zero.
        std::vector<std::string> tag_names;
    } cases[] = {
        {"GET", "GET", "https://mail.example/v1/mailbox", 0, "", {"u", "method", "n"}},
        {"DELETE", "DELETE", "https://mail.example/v1/messages/m%2F1", 0, "", {"u", "method", "n"}},
        {"POST with body", "POST", "https://mail.example/v1/aliases", 0, R"({"allow_from":["example.com"]})", {"u", "method", "n", "payload"}},
        {"lower-case method", "post", "https://mail.example/v1/send", 0, "{}", {"u", "method", "n", "payload"}},
        {"negative difficulty", "GET", "https://mail.example/v1/mailbox", -1, "", {"u", "method", "n"}},
        {"difficulty 8 without body", "POST", "https://mail.example/v1/mailbox", 8, "", {"u", "method", "n", "nonce"}},
        {"difficulty 8 with body", "POST", "https://mail.example/v1/mailbox", 8, R"({"name":"x"})", {"u", "method", "n", "payload", "nonce"}},
        {"query text", "GET", "https://mail.example/v1/messages?after=beginning&limit=50&wait=100", 0, "", {"u", "method", "n"}},
    };
    const auto ctx = base::Context::Background();
    for (const auto& c : cases) {
        // Taken before the call and cut to whole seconds, like created_at, so an event made within
        // the same second still passes the lower bound.
        const int64_t before =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto header = Header(ctx, pairOf(kSecret), c.method, c.url, c.difficulty, c.body);
        ASSERT_TRUE(header) << c.name << ": " << header.error().message();
        const Decoded d = decodeHeader(*header);
        const auto& ev = d.ev;

        EXPECT_TRUE(nostr::Verify(ev)) << c.name;
        EXPECT_EQ(ev.kind, 27235);
        EXPECT_EQ(ev.pubkey, kPubkey);
        EXPECT_EQ(ev.content, "");
        EXPECT_GE(ev.created_at, before);
        // Leaves five seconds for the signing and the search on a slow machine.
        EXPECT_LE(ev.created_at, before + 5);

        std::vector<std::string> names;
        for (const auto& t : ev.tags) names.push_back(t.at(0));
        EXPECT_EQ(names, c.tag_names) << c.name;
        EXPECT_EQ(ev.tags[0], (std::vector<std::string>{"u", c.url})) << c.name;
        std::string upper = c.method;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(ev.tags[1], (std::vector<std::string>{"method", upper})) << c.name;
        ASSERT_EQ(ev.tags[2].size(), 2u);
        // Sixteen hex digits, which is eight bytes of nonce.
        EXPECT_EQ(ev.tags[2][1].size(), 16u);
        EXPECT_EQ(ev.tags[2][1].find_first_not_of("0123456789abcdef"), std::string::npos);
        if (!c.body.empty()) {
            // The index holds because the payload tag directly follows the three fixed ones.
            EXPECT_EQ(ev.tags[3], (std::vector<std::string>{"payload", sha256Hex(c.body)})) << c.name;
        }
        if (c.difficulty > 0) {
            const auto& nonce = ev.tags.back();
            ASSERT_EQ(nonce.size(), 3u) << c.name;
            // The tag's third entry names the difficulty aimed at; the hash itself may have more
            // zero bits than that.
            EXPECT_EQ(nonce[2], std::to_string(c.difficulty));
            EXPECT_GE(zeroBits(ev.id), c.difficulty) << ev.id;
            // Eight zero bits are two zero hex digits. This fits the rows with difficulty 8; a row
            // with a lower one would need a different check.
            EXPECT_EQ(ev.id.substr(0, 2), "00") << c.name;
        }
        // Members in the fixed order, "&" escaped in the URL.
        EXPECT_EQ(d.json.rfind("{\"kind\":27235,\"id\":\"", 0), 0u) << d.json;
        EXPECT_LT(d.json.find("\"pubkey\""), d.json.find("\"created_at\""));
        EXPECT_LT(d.json.find("\"created_at\""), d.json.find("\"tags\""));
        EXPECT_LT(d.json.find("\"tags\""), d.json.find("\"content\""));
        EXPECT_LT(d.json.find("\"content\""), d.json.find("\"sig\""));
        // The row with a query has two ampersands in its URL, so finding none in the raw JSON
        // shows that they were escaped.
        EXPECT_EQ(d.json.find('&'), std::string::npos) << d.json;
        // Proves the JSON is compact. It works because no value in the table contains a space.
        EXPECT_EQ(d.json.find(' '), std::string::npos) << d.json;
    }
}

// The two calls have equal arguments and may fall within the same second, so the random nonce is
// what keeps their event ids apart.
TEST(Header, FreshNoncePerRequest)
{
    const auto ctx = base::Context::Background();
    auto a = Header(ctx, pairOf(kSecret), "GET", "https://mail.example/v1/mailbox", 0, "");
    auto b = Header(ctx, pairOf(kSecret), "GET", "https://mail.example/v1/mailbox", 0, "");
    ASSERT_TRUE(a && b);
    EXPECT_NE(decodeHeader(*a).ev.tags[2][1], decodeHeader(*b).ev.tags[2][1]);
    EXPECT_NE(decodeHeader(*a).ev.id, decodeHeader(*b).ev.id);
}

// The key was checked when its Keypair was made; what can still fail is
// the proof-of-work search, whose error passes up unchanged.
TEST(Header, SearchFailurePassesUpUnchanged)
{
    auto cancelled = base::Context::WithCancel(base::Context::Background());
    cancelled->Cancel();
    // The difficulty must be above zero here, since without a search the cancelled context might
    // go unnoticed.
    auto r = Header(cancelled, pairOf(kSecret), "POST", "https://mail.example/v1/mailbox", 20, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Cancelled);
    EXPECT_EQ(r.error().message(), "context canceled");
}

// Without fresh randomness there is no nonce, and no header: the request
// fails instead of going out with a nonce another request may share.
TEST(Header, RandomSourceFailureIsAnError)
{
    // Replaces the random source for the whole process until it is reset below.
    base::SetRandomSourceForTesting([](void*, size_t) -> ssize_t {
        // The code under test reads errno for its message, which must end with the text for
        // ENOSYS.
        errno = ENOSYS;
        return -1;
    });
    auto r = Header(base::Context::Background(), pairOf(kSecret), "POST", "https://mail.example/v1/mailbox", 0, "{}");
    // The event is also built directly, to show that Header passes its error on without adding to
    // it.
    auto ev = NewEvent(kPubkey, "https://mail.example/v1/mailbox", "POST", "");
    // Put back before the first assertion: a failed ASSERT leaves the function, and later tests
    // would then run with the broken source.
    base::SetRandomSourceForTesting(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Crypto);
    EXPECT_EQ(r.error().message(), std::string{"nip98: the request nonce: random: the kernel's random source failed: "} +
                                       std::strerror(ENOSYS));
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message(), r.error().message());
}

TEST(Header, AcceptedByNostrTools)
{
    struct Shape {
        const char* method;
        const char* path;
        const char* body;
        int difficulty;
    } shapes[] = {
        {"GET", "/v1/mailbox", "", 0},
        {"get", "/v1/messages?after=beginning&limit=1&wait=0", "", 0},
        {"DELETE", "/v1/messages/abc", "", 0},
        {"POST", "/v1/aliases", R"({"allow_from":["shop.example"],"ttl_minutes":60})", 0},
        {"POST", "/v1/send", "{\"to\":\"a@b.example\",\"text\":\"h\u00e9llo <b> & \\n\"}", 0},
        {"POST", "/v1/mailbox", "", 8},
        {"POST", "/v1/mailbox", R"({"name":"agent"})", 12},
    };
    // Collects all headers first, so that the crosscheck runs once for the batch: 4 rounds of 7
    // shapes make 28 cases.
    nlohmann::json cases = nlohmann::json::array();
    const auto ctx = base::Context::Background();
    for (int round = 0; round < 4; ++round) {
        for (const auto& s : shapes) {
            // A new key for every header, so the check does not rest on the properties of one
            // fixed key.
            const nostr::SecretKey sk = nostr::SecretKey::Generate();
            const std::string url = "http://127.0.0.1:8080" + std::string{s.path};
            auto header = Header(ctx, *nostr::Keypair::FromSecret(sk), s.method, url, s.difficulty, s.body);
            ASSERT_TRUE(header) << header.error().message();
            // The inputs travel beside the header, with the method as it was given, so "get" stays
            // in lower case here.
            cases.push_back({{"header", *header},
                             {"url", url},
                             {"method", s.method},
                             {"body", s.body},
                             {"difficulty", s.difficulty}});
        }
    }
    LARKPOST_EXPECT_CROSSCHECK("headers", cases);
}

}  // namespace
}  // namespace larkpost::auth
