/*
 * Pins the exact text of an event's two forms, then checks signing and verification.
 * SerializeForID gives the array behind the id, and ToJSON gives the object with all the fields,
 * id and signature included. The tests start from one fixed event whose pubkey is a filler, so
 * those that need a signature clear it first and let Sign fill it in. Verify is then run on
 * untouched, altered and concurrently signed events.
 */
#include "internal/nostr/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace larkpost::nostr {
namespace {

// The fixed values let the layout tests spell out whole expected strings. Two tags of different
// lengths are there for the tests that edit or swap them; id and sig stay empty.
Event sampleEvent()
{
    Event ev;
    ev.kind = 1;
    ev.pubkey = std::string(64, 'a');
    ev.created_at = 1700000000;
    ev.tags = {{"e", "x"}, {"p", "y", "wss://r"}};
    ev.content = "hi";
    return ev;
}

TEST(Event, SerializeForIDLayout)
{
    // The order is 0, pubkey, created_at, kind, tags, content, with no spaces. A single extra byte
    // would give a different id.
    EXPECT_EQ(SerializeForID(sampleEvent()),
              "[0,\"" + std::string(64, 'a') + "\",1700000000,1,[[\"e\",\"x\"],[\"p\",\"y\",\"wss://r\"]],\"hi\"]");
    Event empty = sampleEvent();
    empty.tags.clear();
    empty.content.clear();
    // A negative time keeps its sign, and empty tags and content are written as [] and "" rather
    // than left out.
    empty.created_at = -5;
    EXPECT_EQ(SerializeForID(empty), "[0,\"" + std::string(64, 'a') + "\",-5,1,[],\"\"]");
}

// The canonical form hashes what JSON.stringify produces (NIP-01's escapes,
// \u00XX for the other control characters); the wire form follows the
// HTML-safe escaping of the service's JSON. Both replace invalid UTF-8.
TEST(Event, StringEscaping)
{
    struct Case {
        std::string in;
        std::string canonical;
        std::string wire;
    } cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
        {"\b\f", "\"\\b\\f\"", "\"\\u0008\\u000c\""},
        {std::string{"\x00\x01\x1f", 3}, "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\"", "\"\x7f\""},
        {"<a href=\"x?a=1&b=2\">", "\"<a href=\\\"x?a=1&b=2\\\">\"",
         "\"\\u003ca href=\\\"x?a=1\\u0026b=2\\\"\\u003e\""},
        {"/", "\"/\"", "\"/\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u2028\\u2029\""},
        {"é日🍕", "\"é日🍕\"", "\"é日🍕\""},
        // Lone continuation byte, truncated sequence, overlong "/", surrogate
        // half, beyond U+10FFFF: one U+FFFD per offending byte.
        {"a\x80z", "\"a\xef\xbf\xbdz\"", "\"a\\ufffdz\""},
        {"\xe6\x97", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        Event ev = sampleEvent();
        // With no tags, everything before the content is constant and only the string under test
        // varies.
        ev.tags.clear();
        ev.content = c.in;
        const std::string ser = SerializeForID(ev);
        const std::string head = "[0,\"" + std::string(64, 'a') + "\",1700000000,1,[],";
        EXPECT_EQ(ser, head + c.canonical + "]") << c.in;

        // ToJSON writes id and sig as given without checking them, so short fillers are enough.
        ev.id = "i";
        ev.sig = "s";
        const std::string json = ToJSON(ev);
        const std::string want = "{\"kind\":1,\"id\":\"i\",\"pubkey\":\"" + std::string(64, 'a') +
                                 "\",\"created_at\":1700000000,\"tags\":[],\"content\":" + c.wire + ",\"sig\":\"s\"}";
        EXPECT_EQ(json, want) << c.in;
    }
}

TEST(Event, ToJSONMemberOrderAndTags)
{
    Event ev = sampleEvent();
    // The & in the URL shows that tag values get the same wire escaping as the content.
    ev.tags = {{"u", "https://h/v1/messages?after=a&limit=5"}, {"method", "GET"}};
    ev.id = std::string(64, '1');
    ev.sig = std::string(128, '2');
    EXPECT_EQ(ToJSON(ev), "{\"kind\":1,\"id\":\"" + ev.id + "\",\"pubkey\":\"" + ev.pubkey +
                              "\",\"created_at\":1700000000,\"tags\":[[\"u\",\"https://h/v1/messages?after=a\\u0026limit=5\"],"
                              "[\"method\",\"GET\"]],\"content\":\"hi\",\"sig\":\"" +
                              ev.sig + "\"}");
}

TEST(Event, SignSetsFieldsAndVerifies)
{
    const SecretKey sk = SecretKey::Generate();
    Event ev = sampleEvent();
    // An empty pubkey asks Sign to fill it in from the key; the sample's filler would be refused,
    // as SignRefusals shows.
    ev.pubkey.clear();
    ASSERT_TRUE(Sign(ev, sk));
    EXPECT_EQ(ev.pubkey, *PublicKeyHex(sk));
    // ComputeID runs on the signed event, so the stored id has to match the pubkey that Sign
    // filled in.
    EXPECT_EQ(ev.id, ComputeID(ev));
    EXPECT_EQ(ev.id.size(), 64u);
    EXPECT_EQ(ev.sig.size(), 128u);
    EXPECT_TRUE(Verify(ev));

    // Fresh auxiliary randomness: signing twice gives two valid signatures.
    Event again = ev;
    // The copy already carries a pubkey, which Sign accepts because it belongs to this key. The id
    // stays the same since the signature is not part of what is hashed.
    ASSERT_TRUE(Sign(again, sk));
    EXPECT_EQ(again.id, ev.id);
    EXPECT_NE(again.sig, ev.sig);
    EXPECT_TRUE(Verify(again));
}

TEST(Event, VerifyRejectsAnyChange)
{
    const SecretKey sk = SecretKey::Generate();
    Event ev = sampleEvent();
    ev.pubkey.clear();
    ASSERT_TRUE(Sign(ev, sk));

    // Each change touches one field and leaves the rest, so after a content edit the stored id and
    // signature still agree with each other. Verify can only notice by computing the id again. The
    // sig edit keeps the length and stays valid hex, so it tests the signature itself and not the
    // parsing.
    const std::vector<std::pair<const char*, void (*)(Event&)>> changes = {
        {"content", [](Event& e) { e.content += "!"; }},
        {"kind", [](Event& e) { e.kind = 2; }},
        {"created_at", [](Event& e) { e.created_at += 1; }},
        {"tag value", [](Event& e) { e.tags[0][1] = "z"; }},
        {"tag order", [](Event& e) { std::swap(e.tags[0], e.tags[1]); }},
        {"pubkey", [](Event& e) { e.pubkey = *PublicKeyHex(SecretKey::Generate()); }},
        {"sig", [](Event& e) { e.sig[10] = e.sig[10] == '0' ? '1' : '0'; }},
        {"id upper-case", [](Event& e) { for (char& c : e.id) c = static_cast<char>(std::toupper(c)); }},
        {"sig truncated", [](Event& e) { e.sig.pop_back(); }},
        {"pubkey not hex", [](Event& e) { e.pubkey[0] = 'g'; }},
    };
    for (const auto& [what, change] : changes) {
        // A fresh copy for each round keeps the changes from adding up.
        Event bad = ev;
        change(bad);
        // Upper-casing alters only the digits a to f. An id without any would be unchanged and
        // would rightly verify.
        if (std::string{what} == "id upper-case" && bad.id == ev.id) continue;  // all digits
        EXPECT_FALSE(Verify(bad)) << what;
    }
}

TEST(Event, SignRefusals)
{
    Event ev = sampleEvent();  // pubkey "aaaa…" belongs to no key we sign with
    auto r = Sign(ev, SecretKey::Generate());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
    // A refused Sign must not leave a signature behind.
    EXPECT_TRUE(ev.sig.empty());

    // Clearing the pubkey takes the mismatch out of play, so the second refusal comes from the key
    // itself and has the kind Crypto, not Invalid.
    ev.pubkey.clear();
    auto zero = Sign(ev, SecretKey{});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), base::ErrorKind::Crypto);
    EXPECT_TRUE(ev.sig.empty());
}

TEST(Event, ConcurrentSigningSharesTheContext)
{
    const SecretKey sk = SecretKey::Generate();
    std::vector<std::thread> threads;
    // The slots exist before any thread starts and each thread writes only its own, so the
    // counters need no lock.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Event ev = sampleEvent();
                ev.pubkey.clear();
                // Thread 2 in round 7 signs "2007". With 50 rounds the numbers never overlap, so
                // each event has its own content.
                ev.content = std::to_string(t * 1000 + i);
                if (Sign(ev, sk) && Verify(ev)) ++ok[t];
            }
        });
    }
    // The counts may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace larkpost::nostr
