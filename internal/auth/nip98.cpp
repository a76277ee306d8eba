#include "internal/auth/nip98.h"

#include <array>
#include <chrono>

#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include "internal/base/random.h"
#include "internal/nostr/event.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "internal/nostr/pow.h"

namespace larkpost::auth {

namespace {

std::string base64(std::string_view data)
{
    // The encoded length plus the NUL that sodium_bin2base64 writes.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string upper(std::string_view s)
{
    std::string out{s};
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

base::Result<nostr::Event> NewEvent(std::string pubkey, std::string_view url, std::string_view method,
                                    std::string_view body)
{
    nostr::Event ev;
    ev.kind = kHTTPAuthKind;
    ev.pubkey = std::move(pubkey);
    ev.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();

    // The nonce is what tells two requests of the same second apart: without
    // fresh randomness there is no header to send.
    std::array<uint8_t, 8> n{};
    if (auto ok = base::RandomBytes(n); !ok) {
        return base::Fail(base::Error::Wrap("nip98: the request nonce: ", ok.error(), base::ErrorKind::Crypto));
    }
    ev.tags = {{"u", std::string{url}}, {"method", std::string{method}}, {"n", nostr::HexEncode(n)}};
    if (!body.empty()) {
        std::array<uint8_t, 32> digest{};
        crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
        ev.tags.push_back({"payload", nostr::HexEncode(digest)});
    }
    return ev;
}

// Signing site of both services' request headers. The key signs the NIP-01
// id: SHA-256 of the serialization [0, pubkey, created_at, 27235, tags,
// content] that nostr::Sign builds from ev, escaping every text, so a
// counterpart never chooses the digest, only parts of the event inside it:
// the mail service's path may carry ids it answered earlier (escaped by the
// caller), a body may carry text it chose (only its SHA-256 enters, as the
// "payload" tag). The signature is valid for this kind-27235 event and no
// other message; the "u", "method" and "n" tags bind it to one request.
base::Result<std::string> SignedHeader(nostr::Event ev, const nostr::SecretKey& sk)
{
    if (auto ok = nostr::Sign(ev, sk); !ok) return base::Fail(ok.error());
    return "Nostr " + base64(nostr::ToJSON(ev));
}

base::Result<std::string> Header(const base::Ctx& ctx, const nostr::Keypair& key, std::string_view method,
                                 std::string_view url, int difficulty, std::string_view body,
                                 std::string_view pow_kernel)
{
    auto ev = NewEvent(key.PublicKeyHex(), url, upper(method), body);
    if (!ev) return base::Fail(ev.error());
    if (difficulty > 0) {
        auto nonce = nostr::MineNonce(ctx, *ev, difficulty, /*threads=*/0, /*stats=*/nullptr, pow_kernel);
        if (!nonce) return base::Fail(nonce.error());
    }
    return SignedHeader(std::move(*ev), key.Secret());
}

}  // namespace larkpost::auth
