/*
 * Wraps libsodium's SHA-256 and HMAC calls so that callers get digests and never a return code.
 * The classes take their message in pieces through Update and end it with Final; an HmacSha256
 * then needs Restart before its next message, while a Sha256 object serves for one.
 */
#include "client/cashu/hash.h"

#include <cstdlib>

#include <sodium/crypto_auth_hmacsha512.h>

#include "internal/base/wipe.h"

namespace larkpost::cashu {

namespace {

void check(int rc)
{
    if (rc != 0) std::abort();
}

// The key for libsodium's HMAC set-up, which declares its key pointer never
// null: an empty key's span may hold none.
const unsigned char* keyBytes(std::span<const uint8_t> key)
{
    // Static, so the pointer stays valid after the return; the length passed beside it is still 0,
    // so this byte never enters the key.
    static constexpr unsigned char kEmpty = 0;
    return key.empty() ? &kEmpty : key.data();
}

}  // namespace

Sha256::Sha256() { check(crypto_hash_sha256_init(&m_state)); }

Sha256::~Sha256() { base::Wipe(&m_state, sizeof m_state); }

Sha256& Sha256::Update(std::span<const uint8_t> data)
{
    check(crypto_hash_sha256_update(&m_state, data.data(), data.size()));
    return *this;
}

Digest32 Sha256::Final()
{
    Digest32 out{};
    check(crypto_hash_sha256_final(&m_state, out.data()));
    return out;
}

Digest32 sha256(std::span<const uint8_t> data)
{
    Digest32 out{};
    check(crypto_hash_sha256(out.data(), data.data(), data.size()));
    return out;
}

HmacSha256::HmacSha256(std::span<const uint8_t> key)
{
    check(crypto_auth_hmacsha256_init(&m_keyed, keyBytes(key), key.size()));
    // Copied before any Update: m_keyed keeps the state just after the key, and messages change
    // m_state alone.
    m_state = m_keyed;
}

HmacSha256::~HmacSha256()
{
    base::Wipe(&m_keyed, sizeof m_keyed);
    base::Wipe(&m_state, sizeof m_state);
}

HmacSha256& HmacSha256::Update(std::span<const uint8_t> data)
{
    check(crypto_auth_hmacsha256_update(&m_state, data.data(), data.size()));
    return *this;
}

void HmacSha256::Final(std::span<uint8_t, 32> out) { check(crypto_auth_hmacsha256_final(&m_state, out.data())); }

// Final leaves m_state spent; this copy makes it usable again, which is how DeriveV2 gets r after
// the secret from one key set-up.
void HmacSha256::Restart() { m_state = m_keyed; }

void hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, 64> out)
{
    crypto_auth_hmacsha512_state state;
    base::WipeOnExit wipe_state{state};
    check(crypto_auth_hmacsha512_init(&state, keyBytes(key), key.size()));
    check(crypto_auth_hmacsha512_update(&state, data.data(), data.size()));
    check(crypto_auth_hmacsha512_final(&state, out.data()));
}

}  // namespace larkpost::cashu
