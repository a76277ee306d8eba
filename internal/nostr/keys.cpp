#include "internal/nostr/keys.h"

#include <cstdio>
#include <cstdlib>

#include <secp256k1_extrakeys.h>

#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/nostr/hex.h"

namespace larkpost::nostr {

namespace {

base::Error invalidScalar() { return base::Error{base::ErrorKind::Crypto, "invalid secret key: not a valid secp256k1 scalar"}; }

}  // namespace

SecretKey SecretKey::Generate()
{
    SecretKey sk;
    for (;;) {
        if (!base::RandomBytes(sk.m_bytes.get())) {
            std::fputs("nostr: the secure random source failed; refusing to make a key\n", stderr);
            std::abort();
        }
        // Fails for zero and for values at or above the group order; the
        // chance is about 2^-128, but a key file must never hold one.
        if (secp256k1_ec_seckey_verify(Secp(), sk.m_bytes.get().data()) == 1) return sk;
    }
}

base::Result<SecretKey> SecretKey::FromHex(std::string_view hex)
{
    SecretKey sk;
    if (auto ok = HexDecodeInto(hex, sk.m_bytes.get()); !ok) return base::Fail(ok.error());
    return sk;
}

std::string SecretKey::Hex() const { return HexEncode(m_bytes.get()); }

base::Status CheckSecretKey(const SecretKey& sk)
{
    // Constant time, and the static context suffices: nothing here is
    // multiplied by the secret, so there is nothing for randomizing to blind.
    if (secp256k1_ec_seckey_verify(secp256k1_context_static, sk.bytes().data()) != 1) return base::Fail(invalidScalar());
    return {};
}

base::Result<std::array<uint8_t, 32>> PublicKeyBytes(const SecretKey& sk)
{
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(Secp(), &keypair, sk.bytes().data()) != 1) return base::Fail(invalidScalar());
    secp256k1_xonly_pubkey xonly;
    std::array<uint8_t, 32> out{};
    const bool ok = secp256k1_keypair_xonly_pub(Secp(), &xonly, nullptr, &keypair) == 1 &&
                    secp256k1_xonly_pubkey_serialize(Secp(), out.data(), &xonly) == 1;
    base::Wipe(&keypair, sizeof keypair);
    if (!ok) return base::Fail(base::ErrorKind::Crypto, "deriving the public key failed");
    return out;
}

base::Result<std::string> PublicKeyHex(const SecretKey& sk)
{
    auto pub = PublicKeyBytes(sk);
    if (!pub) return base::Fail(pub.error());
    return HexEncode(*pub);
}

base::Result<Keypair> Keypair::FromSecret(SecretKey sk)
{
    if (auto ok = CheckSecretKey(sk); !ok) return base::Fail(ok.error());
    auto pub = PublicKeyBytes(sk);
    if (!pub) return base::Fail(pub.error());
    std::string hex = HexEncode(*pub);
    return Keypair{std::move(sk), *pub, std::move(hex)};
}

const secp256k1_context* Secp()
{
    // Randomizing blinds the signing computations against side channels; it
    // mutates the context, so it happens once, before the context is shared.
    // Should the random source fail, the context computes the same results,
    // only unblinded.
    static const secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        unsigned char seed[32];
        if (base::RandomBytes(seed)) {
            if (secp256k1_context_randomize(c, seed) != 1) {
                std::fputs("nostr: randomizing the secp256k1 context failed\n", stderr);
                std::abort();
            }
        }
        base::Wipe(seed);
        return c;
    }();
    return ctx;
}

}  // namespace larkpost::nostr
