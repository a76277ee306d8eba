// The agent's identity: one secp256k1 secret key, and its BIP-340 x-only
// public key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <secp256k1.h>

#include "internal/base/error.h"
#include "internal/base/secret_memory.h"

namespace larkpost::nostr {

// 32 secret bytes in secret memory (left out of core dumps, wiped when the
// object dies). Copies are allowed; each has its own memory. A SecretKey
// holds bytes as given: whether they form a valid scalar (non-zero, below the
// group order) is checked by the operations that use it, which fail with
// ErrorKind::Crypto otherwise.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(const std::array<uint8_t, 32>& bytes) { m_bytes.get() = bytes; }

    // A fresh key from the kernel's CSPRNG, drawn again until it is a valid
    // scalar. Aborts the process if the random source fails: a key made from
    // anything less must never be written to disk.
    static SecretKey Generate();

    // 64 hex digits in either letter case.
    [[nodiscard]] static base::Result<SecretKey> FromHex(std::string_view hex);

    const std::array<uint8_t, 32>& bytes() const { return m_bytes.get(); }
    // Lower-case.
    std::string Hex() const;

private:
    base::SecretBytes<32> m_bytes;
};

// Fails, as the operations below would, unless sk is a valid scalar. Only a
// range check: it draws no randomness and needs no context, so a start-up
// that merely validates its key stays cheap.
[[nodiscard]] base::Status CheckSecretKey(const SecretKey& sk);

// The BIP-340 x-only public key as 64 lower-case hex digits.
[[nodiscard]] base::Result<std::string> PublicKeyHex(const SecretKey& sk);
[[nodiscard]] base::Result<std::array<uint8_t, 32>> PublicKeyBytes(const SecretKey& sk);

// A secret key known to be valid, with its BIP-340 x-only public key worked
// out once. What signs requests holds one of these instead of decoding and
// checking the key again for every request. The secret stays in secret
// memory and is wiped with the object.
class Keypair {
public:
    // Fails as CheckSecretKey does when sk is not a valid scalar.
    [[nodiscard]] static base::Result<Keypair> FromSecret(SecretKey sk);

    const SecretKey& Secret() const { return m_sk; }
    const std::array<uint8_t, 32>& PublicKey() const { return m_pub; }
    // Lower-case.
    const std::string& PublicKeyHex() const { return m_pub_hex; }

private:
    Keypair(SecretKey sk, const std::array<uint8_t, 32>& pub, std::string pub_hex)
        : m_sk{std::move(sk)}, m_pub{pub}, m_pub_hex{std::move(pub_hex)}
    {
    }

    SecretKey m_sk;
    std::array<uint8_t, 32> m_pub;
    std::string m_pub_hex;
};

// The process-wide context: created and randomized once, then only read, so
// every thread may sign and verify with it at the same time.
const secp256k1_context* Secp();

}  // namespace larkpost::nostr
