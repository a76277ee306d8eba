#include "internal/nostr/nip44.h"

#include <cstring>

#include <secp256k1_ecdh.h>
#include <sodium/crypto_auth_hmacsha256.h>

#include "internal/base/wipe.h"
#include "internal/nostr/hex.h"

namespace larkpost::nostr {

namespace {

// NIP-44 keys on the bare x-coordinate of the shared point, not libsecp256k1's
// default SHA-256 of its compressed form.
int copyX(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/, void* /*data*/)
{
    std::memcpy(output, x32, 32);
    return 1;
}

}  // namespace

base::Result<std::array<uint8_t, 32>> ConversationKey(const SecretKey& sk, std::string_view pubkey_hex)
{
    std::array<uint8_t, 33> compressed{0x02};
    if (auto ok = HexDecodeInto(pubkey_hex, std::span<uint8_t>{compressed}.subspan(1)); !ok) {
        return base::Fail(base::Error::Wrap("nip44: bad public key: ", ok.error(), base::ErrorKind::Decode));
    }
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(Secp(), &point, compressed.data(), compressed.size()) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "nip44: public key is not a point on secp256k1");
    }
    std::array<uint8_t, 32> shared_x{};
    base::WipeOnExit wipe_shared_x{shared_x};
    if (secp256k1_ecdh(Secp(), shared_x.data(), &point, sk.bytes().data(), copyX, nullptr) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "invalid secret key: not a valid secp256k1 scalar");
    }

    static constexpr unsigned char kSalt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};
    // HKDF-extract: HMAC-SHA-256 keyed with the salt over the shared secret.
    // The state holds the secret until it is wiped.
    crypto_auth_hmacsha256_state hmac;
    base::WipeOnExit wipe_hmac{hmac};
    std::array<uint8_t, 32> key{};
    if (crypto_auth_hmacsha256_init(&hmac, kSalt, sizeof kSalt) != 0 ||
        crypto_auth_hmacsha256_update(&hmac, shared_x.data(), shared_x.size()) != 0 ||
        crypto_auth_hmacsha256_final(&hmac, key.data()) != 0) {
        base::Wipe(key);
        return base::Fail(base::ErrorKind::Crypto, "nip44: hmac-sha256 failed");
    }
    return key;
}

}  // namespace larkpost::nostr
