// Our keys, NIP-19 text, NIP-44 keys and events checked by nostr-tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/nostr/event.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/nip19.h"
#include "internal/nostr/nip44.h"
#include "internal/nostr/pow.h"
#include "tests/internal/nostr/crosscheck.h"

namespace larkpost::nostr {
namespace {

TEST(Crosscheck, KeysNip19AndConversationKeysAgreeWithNostrTools)
{
    nlohmann::json cases = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) {
        // Both keys are new in each round, so every run checks 40 fresh pairs.
        const SecretKey sk = SecretKey::Generate();
        const SecretKey peer = SecretKey::Generate();
        const std::string pub = *PublicKeyHex(sk);
        const std::string peer_pub = *PublicKeyHex(peer);
        // The conversation key is computed from one side only, from our secret key and the peer's
        // public key.
        auto conv = ConversationKey(sk, peer_pub);
        ASSERT_TRUE(conv);
        cases.push_back({{"sk", sk.Hex()},
                         {"nsec", EncodeNsec(sk)},
                         {"pubkey", pub},
                         {"npub", *EncodeNpub(pub)},
                         {"peer_pubkey", peer_pub},
                         {"conversation_key", HexEncode(*conv)}});
    }
    // Besides exit code 0, the macro wants a checked count of 40 in the output, so a script that
    // drops cases fails. Without node or nostr-tools the test is skipped, but only after the loop
    // above has run.
    LARKPOST_EXPECT_CROSSCHECK("keys", cases);
}

// Content and tags chosen to exercise every escaping rule: if our canonical
// serialisation differed from JSON.stringify in any byte, nostr-tools would
// compute another id.
TEST(Crosscheck, EventsVerifyWithNostrTools)
{
    const std::vector<std::string> contents = {
        "",
        "hello",
        "quote \" backslash \\ slash /",
        "\n\r\t\b\f",
        std::string{"nul \x00 unit \x1f del \x7f", sizeof "nul \x00 unit \x1f del \x7f" - 1},
        "<html> & </html>",
        "line\xe2\x80\xa8para\xe2\x80\xa9",
        "é 日本 🍕🫃 ( ͡° ͜ʖ ͡°)",
        "bad \x80 utf-8 \xc0\xaf \xed\xa0\x80",
    };
    nlohmann::json cases = nlohmann::json::array();
    const auto ctx = base::Context::Background();
    for (size_t i = 0; i < contents.size(); ++i) {
        Event ev;
        ev.kind = static_cast<int>(i % 2 == 0 ? 1 : 27235);
        ev.created_at = 1700000000 + static_cast<int64_t>(i);
        // The same text goes into a tag and the content, so escaping is exercised in both places.
        ev.tags = {{"u", "https://h/v1/messages?after=x&wait=5"}, {"t", contents[i]}};
        ev.content = contents[i];
        // Cases 0, 3 and 6 also carry mined work. Mining comes before Sign, because a change to a
        // signed event makes Verify fail.
        if (i % 3 == 0) {
            auto nonce = MineNonce(ctx, ev, /*difficulty=*/4);
            ASSERT_TRUE(nonce);
        }
        ASSERT_TRUE(Sign(ev, SecretKey::Generate()));
        ASSERT_TRUE(Verify(ev));
        // What nostr-tools should read back as content: invalid bytes become U+FFFD.
        std::string expected_content;
        {
            Event probe;
            probe.content = contents[i];
            // ToJSON has already replaced the invalid bytes, so the parser, which rejects
            // malformed UTF-8, accepts the text. The probe needs no signature for this.
            const std::string json = ToJSON(probe);
            expected_content = nlohmann::json::parse(json)["content"].get<std::string>();
        }
        // The event travels as a string inside the case, which keeps our own escaping intact for
        // the other side to parse. The raw content could not be used here, since dump() throws on
        // invalid UTF-8.
        cases.push_back({{"json", ToJSON(ev)}, {"content", expected_content}});
    }
    LARKPOST_EXPECT_CROSSCHECK("events", cases);
}

}  // namespace
}  // namespace larkpost::nostr
