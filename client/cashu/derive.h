// Deterministic wallet secrets: the wallet seed from the agent's Nostr key
// and the NUT-13 derivation of each output's secret and blinding factor for
// version-01 keysets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/cashu/crypto.h"
#include "internal/base/error.h"

namespace larkpost::cashu {

// The 64-byte wallet seed. Never written anywhere; wiped when it goes away.
class Seed {
public:
    explicit Seed(const std::array<uint8_t, 64>& bytes) : m_bytes{bytes} {}
    Seed(const Seed&) = default;
    Seed& operator=(const Seed&) = default;
    ~Seed();

    std::span<const uint8_t, 64> Bytes() const { return m_bytes; }

private:
    std::array<uint8_t, 64> m_bytes;
};

// HMAC-SHA-512 keyed with the wallet-seed label over the secret key bytes.
Seed SeedFromNostrKey(std::span<const uint8_t> secret_key);

struct Derived {
    std::string Secret;  // 64 lower-case hex characters
    Scalar R;            // blinding factor
};

// NUT-13 for version-01 keysets, with base = "Cashu_KDF_HMAC_SHA256" ||
// keyset id bytes || counter (8 bytes big-endian):
//   secret = hex(HMAC-SHA-256(seed, base || 0x00))
//   r      = HMAC-SHA-256(seed, base || 0x01) mod n
// Fails with "cashu: keyset %q is not a version-01 keyset" before hashing
// anything, and with "cashu: r == 0" when the reduction gives 0.
[[nodiscard]] base::Result<Derived> DeriveV2(std::span<const uint8_t> seed, std::string_view keyset_id,
                                             uint64_t counter);

}  // namespace larkpost::cashu
