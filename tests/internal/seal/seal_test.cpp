/*
 * Tests seal::Open, which turns a text of the form "v1:<sealer public key>:<base64 payload>" back
 * into its plaintext with the mailbox's secret key. The helpers build such texts independently
 * with libsodium and the NIP-44 conversation key, so that the tests can vary one part at a time.
 * Failures are expected in a fixed order: first the form of the text (Decode), then the keys
 * (their own errors), then the cipher (Crypto). A last test opens texts sealed by JavaScript
 * libraries, if node and those packages are installed.
 */
#include "internal/seal/seal.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip44.h"

using namespace larkpost;
using base::ErrorKind;

namespace {

const std::string kMailboxSecret(64, '1');  // 0x1111...11
const std::string kSealerSecret(64, '2');
const std::string kOtherSecret(64, '3');

std::string PublicKey(const std::string& secret_hex)
{
    auto sk = nostr::SecretKey::FromHex(secret_hex);
    EXPECT_TRUE(sk);
    auto pub = nostr::PublicKeyHex(*sk);
    EXPECT_TRUE(pub);
    return *pub;
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
    // The length macro counts the terminating NUL, which sodium_bin2base64 also writes: 24 bytes
    // need 32 characters and a buffer of 33. This variant uses the standard alphabet with "="
    // padding.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::vector<uint8_t> Unbase64(const std::string& text)
{
    // Base64 text is longer than the bytes it encodes, so its own length is enough room; len then
    // gives the true size. With no characters to ignore and no end pointer, sodium_base642bin
    // fails on a stray character or on text left over.
    std::vector<uint8_t> out(text.size());
    size_t len = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
    out.resize(len);
    return out;
}

std::vector<uint8_t> RandomBytes(size_t n)
{
    std::vector<uint8_t> out(n);
    randombytes_buf(out.data(), out.size());
    return out;
}

// What the mail service does: seal to the mailbox's public key with the
// sealer's secret key.
std::string Seal(const std::string& sealer_secret, const std::string& mailbox_pubkey, std::string_view plain,
                 std::string_view label = seal::kLabel)
{
    // sodium_init gives 0 the first time and 1 when it has already run, so both must pass; only a
    // negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    auto sk = nostr::SecretKey::FromHex(sealer_secret);
    auto key = nostr::ConversationKey(*sk, mailbox_pubkey);
    EXPECT_TRUE(key);
    // The payload is a random 24-byte nonce, the ciphertext, which is as long as the plaintext,
    // and a 16-byte tag. Sealing "hi" gives 24 + 2 + 16 = 42 bytes. The resize keeps the nonce and
    // must come before the encryption, which reads the nonce from the front of the same buffer and
    // writes behind it.
    std::vector<uint8_t> payload = RandomBytes(24);
    payload.resize(24 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long ct_len = 0;
    // The label goes in as additional data: it is not part of the payload, but the tag covers it,
    // so opening with a different label fails.
    crypto_aead_xchacha20poly1305_ietf_encrypt(payload.data() + 24, &ct_len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, payload.data(),
                                               key->data());
    EXPECT_EQ(ct_len, plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    return "v1:" + PublicKey(sealer_secret) + ":" + Base64(payload);
}

std::string SealToMailbox(std::string_view plain) { return Seal(kSealerSecret, PublicKey(kMailboxSecret), plain); }

// ASSERT_FALSE leaves only this helper, so after a wrongly opened text the caller's loop still
// goes on to its next case. The message shows what it opened to.
void ExpectError(const base::Result<std::string>& got, ErrorKind kind, const std::string& message)
{
    ASSERT_FALSE(got) << "opened to " << *got;
    EXPECT_EQ(got.error().kind(), kind);
    EXPECT_EQ(got.error().message(), message);
}

}  // namespace

TEST(SealOpen, RoundTrip)
{
    // The explicit length 3 is needed because the literal starts with a NUL, at which the string
    // would otherwise end.
    std::string binary = std::string{"\0\xff\x01", 3} + std::string(100, '\0');
    const std::vector<std::string> plaintexts = {
        "",
        R"({"to":"a@x","mail_from":"b@y","from":"B <b@y>","subject":"Your code","date":"Mon, 1 Jan 2024 00:00:00 +0000","auth":{},"codes":["123456"],"warnings":[]})",
        "Grüße, 你好 \u2028 <b>&amp;</b>",
        binary,
        std::string(1 << 20, 'm'),
    };
    for (const auto& plain : plaintexts) {
        // Only the first 40 bytes go into the trace, since the last plaintext is a megabyte long.
        SCOPED_TRACE(plain.substr(0, 40));
        std::string sealed = SealToMailbox(plain);
        auto opened = seal::Open(kMailboxSecret, sealed);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
    // The secret key may come in either letter case.
    std::string upper_secret(64, 'A');
    // The text is sealed to the public key of the same number written in lower case, so it opens
    // only if both spellings give the same secret key.
    auto opened = seal::Open(upper_secret, Seal(kSealerSecret, PublicKey("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "hi"));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "hi");
}

// The form is checked before any key is looked at: every case is
// "seal: malformed ciphertext", even with an unusable secret key.
TEST(SealOpen, MalformedTexts)
{
    const std::string pub = PublicKey(kSealerSecret);
    // 40 bytes are a nonce and a tag with nothing between them, enough to pass the form check. In
    // the cases that use it, the defect lies elsewhere in the text. 23 bytes is one short of a
    // nonce.
    const std::string good_b64 = Base64(RandomBytes(40));
    const std::string b64_of_23 = Base64(RandomBytes(23));
    const std::string b64_of_25 = Base64(RandomBytes(25));
    struct Case {
        std::string name;
        std::string sealed;
    };
    // Some cases would pass a lenient decoder. 25 bytes encode to 36 characters ending in "==",
    // and dropping those two loses no data. The url-safe case has 32 characters, which would be 24
    // bytes. In the last case, 35 characters carry 210 bits, 26 bytes and 2 bits over; "B" sets
    // one of those spare bits, which must be zero.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"too short", "v1"},
        {"only the version", "v1:"},
        {"other version", "v2:" + pub + ":" + good_b64},
        {"upper-case version", "V1:" + pub + ":" + good_b64},
        {"leading space", " v1:" + pub + ":" + good_b64},
        {"63-character key part", "v1:" + pub.substr(1) + ":" + good_b64},
        {"65-character key part", "v1:" + pub + "0:" + good_b64},
        {"no second colon", "v1:" + pub},
        {"no second colon, text follows", "v1:" + pub + good_b64},
        {"payload of 23 bytes", "v1:" + pub + ":" + b64_of_23},
        {"empty payload", "v1:" + pub + ":"},
        {"padding left out", "v1:" + pub + ":" + b64_of_25.substr(0, b64_of_25.size() - 2)},
        {"url-safe alphabet", "v1:" + pub + ":" + std::string(30, 'A') + "-_"},
        {"line break inside", "v1:" + pub + ":" + good_b64.substr(0, 8) + "\n" + good_b64.substr(8)},
        {"trailing garbage", "v1:" + pub + ":" + good_b64 + "!"},
        {"trailing bits set", "v1:" + pub + ":" + std::string(34, 'A') + "B="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectError(seal::Open(kMailboxSecret, c.sealed), ErrorKind::Decode, "seal: malformed ciphertext");
        ExpectError(seal::Open("not a key", c.sealed), ErrorKind::Decode, "seal: malformed ciphertext");
    }
}

// 24 to 39 bytes pass the form checks but leave no room for a 16-byte tag
// after the nonce (or for a tag that can verify): the cipher refuses them.
TEST(SealOpen, ShortPayloadsFailInTheCipher)
{
    const std::string pub = PublicKey(kSealerSecret);
    // 24 bytes leave nothing after the nonce and 39 leave 15, one short of a tag. One byte less
    // than this range is already a malformed text.
    for (size_t n = 24; n <= 39; ++n) {
        SCOPED_TRACE(n);
        ExpectError(seal::Open(kMailboxSecret, "v1:" + pub + ":" + Base64(RandomBytes(n))), ErrorKind::Crypto,
                    "seal: message authentication failed");
    }
}

TEST(SealOpen, CipherRejectsWhatWasNotSealedForUs)
{
    const std::string mailbox_pub = PublicKey(kMailboxSecret);
    const std::string sealed = SealToMailbox("the code is 123456");
    // The prefix is "v1:", 64 key digits and the second colon, 68 characters in all; what follows
    // is the base64 payload.
    const std::string prefix = sealed.substr(0, 3 + 64 + 1);
    const std::vector<uint8_t> payload = Unbase64(sealed.substr(prefix.size()));
    // Flips the lowest bit of one byte in a copy and encodes the whole again. The base64 stays
    // valid, so the change gets past the form check and has to be caught by the cipher.
    auto flipped = [&](size_t at) {
        auto p = payload;
        p[at] ^= 0x01;
        return prefix + Base64(p);
    };
    auto truncated = payload;
    truncated.pop_back();

    struct Case {
        std::string name;
        std::string secret;
        std::string sealed;
    };
    // The plaintext has 18 bytes, so the payload has 58: the nonce at 0 to 23, ciphertext at 24 to
    // 41, the tag at 42 to 57. Offsets 0, 30 and 57 thus hit one part each. The cases with other
    // keys use valid ones, so a key is derived, just not the one that sealed the text. When sealed
    // to the sealer itself, the key part still names the sealer, but the mailbox's secret key
    // derives another shared key.
    const std::vector<Case> cases = {
        {"nonce byte changed", kMailboxSecret, flipped(0)},
        {"ciphertext byte changed", kMailboxSecret, flipped(30)},
        {"tag byte changed", kMailboxSecret, flipped(payload.size() - 1)},
        {"last byte cut off", kMailboxSecret, prefix + Base64(truncated)},
        {"wrong mailbox key", kOtherSecret, sealed},
        {"another sealer's key part", kMailboxSecret, "v1:" + PublicKey(kOtherSecret) + sealed.substr(3 + 64)},
        {"another label", kMailboxSecret, Seal(kSealerSecret, mailbox_pub, "x", "larkpost-seal-2")},
        {"no label", kMailboxSecret, Seal(kSealerSecret, mailbox_pub, "x", "")},
        {"sealed to the sealer itself", kMailboxSecret, Seal(kSealerSecret, PublicKey(kSealerSecret), "x")},
    };
    // The untouched text must open first, or the refusals below would prove nothing.
    ASSERT_TRUE(seal::Open(kMailboxSecret, sealed));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectError(seal::Open(c.secret, c.sealed), ErrorKind::Crypto, "seal: message authentication failed");
    }
}

// A key that cannot be used fails with the key code's own error, unchanged.
TEST(SealOpen, KeyErrorsPassThrough)
{
    // 60 random bytes pass the form check, so Open gets as far as the keys. The payload is no real
    // ciphertext, but the key error has to come first.
    const std::string payload = Base64(RandomBytes(60));
    const std::string pub = PublicKey(kSealerSecret);
    struct Case {
        std::string name;
        std::string secret;
        std::string key_part;
    };
    const std::vector<Case> cases = {
        {"secret key not hex", std::string(64, 'z'), pub},
        {"secret key too short", "abcd", pub},
        {"secret key zero", std::string(64, '0'), pub},
        {"key part not hex", kMailboxSecret, std::string(64, 'g')},
        // x = p, the field size: no curve point has it.
        {"key part off the curve", kMailboxSecret, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Error want;
        // Finds the expected error by making the same two calls directly: parse the secret key,
        // then derive the conversation key. A secret of zero parses and fails only in the second
        // step. Since sk is declared in the if, it is still in scope in the else branches.
        if (auto sk = nostr::SecretKey::FromHex(c.secret); !sk) {
            want = sk.error();
        } else if (auto key = nostr::ConversationKey(*sk, c.key_part); !key) {
            want = key.error();
        } else {
            // A case with usable keys would have no key error to compare with, so it ends the
            // test.
            FAIL() << "the case's keys are usable";
        }
        ExpectError(seal::Open(c.secret, "v1:" + c.key_part + ":" + payload), want.kind(), want.message());
    }
}

// Texts sealed by nostr-tools and @noble/ciphers, as the mail service seals
// them, open here.
TEST(SealOpen, OpensWhatIndependentLibrariesSeal)
{
    const std::filesystem::path root{LARKPOST_SOURCE_DIR};
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(root / "node_modules" / "nostr-tools") || !std::filesystem::exists(root / "node_modules" / "@noble" / "ciphers")) {
        GTEST_SKIP() << "nostr-tools or @noble/ciphers is missing: run npm ci in " << root;
    }
    const std::vector<std::string> plaintexts = {"", "{}", R"({"text":"Your code is 482913","html":"","links":[]})", "Grüße \u2028",
                                                 std::string(70000, 'x')};
    nlohmann::json input;
    input["mailbox_pubkey"] = PublicKey(kMailboxSecret);
    input["label"] = std::string{seal::kLabel};
    input["plaintexts_hex"] = nlohmann::json::array();
    // Hex keeps the plaintexts plain ASCII inside the JSON, so the script gets their exact bytes.
    for (const auto& p : plaintexts) {
        input["plaintexts_hex"].push_back(nostr::HexEncode({reinterpret_cast<const uint8_t*>(p.data()), p.size()}));
    }
    const auto file = std::filesystem::path{::testing::TempDir()} / "seal-crosscheck.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before node reads it.
    std::ofstream{file} << input.dump();
    // Standard error is joined to the output, so that the assert on the exit status can show why
    // the script failed.
    const std::string cmd = "node '" + (root / "tests/internal/seal/seal_crosscheck.mjs").string() + "' '" + file.string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // The output is longer than this buffer, so it is gathered in pieces until fread returns 0. It
    // has to be read to the end before pclose, which closes the reading end while the script might
    // still be writing.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // pclose waits for the command and returns a wait status, not an exit code; WEXITSTATUS has a
    // meaning only once WIFEXITED holds. The input file is removed before the assert, so a failed
    // run leaves none behind.
    int status = pclose(pipe);
    std::filesystem::remove(file);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    auto sealed = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false)["sealed"];
    ASSERT_TRUE(sealed.is_array()) << output;
    // The loop below indexes sealed by plaintext number, so the counts must match first.
    ASSERT_EQ(sealed.size(), plaintexts.size());
    for (size_t i = 0; i < plaintexts.size(); ++i) {
        SCOPED_TRACE(i);
        auto opened = seal::Open(kMailboxSecret, sealed[i].get<std::string>());
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, plaintexts[i]);
        // Sealed to us, so it is nobody else's to open.
        EXPECT_FALSE(seal::Open(kOtherSecret, sealed[i].get<std::string>()));
    }
}
