/*
 * Opens a sealed text in two stages: split() cuts it into the sealer's key and the decoded nonce
 * and ciphertext, then open() derives the conversation key and decrypts. Both Open overloads run
 * split() first, so a malformed text is reported ahead of a bad secret key. The key part stays a
 * view into the caller's text, which must therefore live until the call returns.
 */
#include "internal/seal/seal.h"

#include <array>
#include <cstdint>
#include <vector>

#include <sodium.h>

#include "internal/base/wipe.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/nip44.h"

namespace larkpost::seal {

namespace {

constexpr std::string_view kVersion = "v1:";
constexpr size_t kKeyHexLen = 64;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceLen == 24);

base::Result<std::string> malformed() { return base::Fail(base::ErrorKind::Decode, "seal: malformed ciphertext"); }

// Standard alphabet with "=" padding; anything else (missing padding,
// white space, stray characters, non-zero trailing bits) does not decode.
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out)
{
    // An upper bound, cut to the real length below: 32 characters hold at most 24 bytes and get
    // 27. The extra 3 cover the rounding down of the division.
    out.resize(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder may stop at a character it does not know and still return
    // 0, so success also needs end to have reached the last character.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), /*ignore=*/nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    out.resize(len);
    return true;
}

// The parts of a sealed text: the sealer's public key and nonce || ciphertext.
bool split(std::string_view sealed, std::string_view& pubkey_hex, std::vector<uint8_t>& payload)
{
    if (!sealed.starts_with(kVersion)) return false;
    std::string_view rest = sealed.substr(kVersion.size());
    size_t colon = rest.find(':');
    // Only the length of the key part is checked here; its digits are left to ConversationKey.
    if (colon == std::string_view::npos || colon != kKeyHexLen) return false;
    pubkey_hex = rest.substr(0, colon);
    // The minimum length is what lets open() subtract kNonceLen without wrapping around.
    return decodeBase64(rest.substr(colon + 1), payload) && payload.size() >= kNonceLen;
}

base::Result<std::string> open(const nostr::SecretKey& sk, std::string_view pubkey_hex, const std::vector<uint8_t>& payload)
{
    auto key = nostr::ConversationKey(sk, pubkey_hex);
    if (!key) return base::Fail(key.error());
    base::WipeOnExit wipe_key{*key};

    // sodium_init() returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        return base::Fail(base::ErrorKind::Crypto, "seal: libsodium cannot start");
    }
    const uint8_t* nonce = payload.data();
    const uint8_t* ciphertext = payload.data() + kNonceLen;
    const size_t ciphertext_len = payload.size() - kNonceLen;
    // A ciphertext shorter than the tag fails authentication like any other
    // bad one, which is what the cipher reports for it.
    std::string plain(ciphertext_len >= crypto_aead_xchacha20poly1305_ietf_ABYTES ? ciphertext_len - crypto_aead_xchacha20poly1305_ietf_ABYTES : 0,
                      '\0');
    unsigned long long plain_len = 0;
    // The label must match byte for byte, as the tag covers it along with the ciphertext. A
    // 40-byte payload leaves 16 bytes, just the tag, and opens to an empty string.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, /*nsec=*/nullptr,
                                                        ciphertext, ciphertext_len, reinterpret_cast<const unsigned char*>(kLabel.data()),
                                                        kLabel.size(), nonce, key->data());
    if (rc != 0) return base::Fail(base::ErrorKind::Crypto, "seal: message authentication failed");
    plain.resize(static_cast<size_t>(plain_len));
    return plain;
}

}  // namespace

base::Result<std::string> Open(std::string_view secret_hex, std::string_view sealed)
{
    std::string_view pubkey_hex;
    std::vector<uint8_t> payload;
    if (!split(sealed, pubkey_hex, payload)) return malformed();
    auto sk = nostr::SecretKey::FromHex(secret_hex);
    if (!sk) return base::Fail(sk.error());
    return open(*sk, pubkey_hex, payload);
}

base::Result<std::string> Open(const nostr::SecretKey& sk, std::string_view sealed)
{
    std::string_view pubkey_hex;
    std::vector<uint8_t> payload;
    if (!split(sealed, pubkey_hex, payload)) return malformed();
    return open(sk, pubkey_hex, payload);
}

}  // namespace larkpost::seal
