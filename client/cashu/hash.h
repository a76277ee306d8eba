// Module-internal SHA-256 and HMAC through libsodium. The states live in the
// objects themselves: hashing allocates nothing and needs no set-up, and
// nothing here calls into a crypto library at start.
//
// libsodium's functions report no failure for these; a non-zero return
// would mean a broken library and ends the process (std::abort) instead of
// surfacing as a wallet error, since no caller could do anything sensible
// with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>

namespace larkpost::cashu {

using Digest32 = std::array<uint8_t, 32>;

// Wiped with the object, since what it hashes may be a proof's secret.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& Update(std::span<const uint8_t> data);
    Digest32 Final();

private:
    crypto_hash_sha256_state m_state;
};

Digest32 sha256(std::span<const uint8_t> data);

// HMAC-SHA-256 that can start a second message under the same key without
// setting the key up again. Both states are wiped with the object: they are
// the key's inner and outer hashes, as good as the key to whoever reads them.
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const uint8_t> key);
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    ~HmacSha256();

    HmacSha256& Update(std::span<const uint8_t> data);
    // Writes the 32-byte tag of what was fed since the key or Restart().
    void Final(std::span<uint8_t, 32> out);
    // Forgets the message, keeps the key.
    void Restart();

private:
    crypto_auth_hmacsha256_state m_keyed;  // right after the key, before any message
    crypto_auth_hmacsha256_state m_state;
};

void hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, 64> out);

}  // namespace larkpost::cashu
