// Module-internal SHA-256 and HMAC through OpenSSL's EVP layer. The
// algorithms are fetched from the provider once per process, so a call costs
// the hashing and not a lookup by name.
//
// The EVP calls below fail only when memory runs out or the installation
// lacks SHA-2; both end the process (std::abort) instead of surfacing as a
// wallet error, since no caller could do anything sensible with them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace larkpost::cashu {

using Digest32 = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& Update(std::span<const uint8_t> data);
    Digest32 Final();

private:
    EVP_MD_CTX* m_ctx;
};

Digest32 sha256(std::span<const uint8_t> data);

// HMAC-SHA-256 that can start a second message under the same key without
// setting the key up again.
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
    EVP_MAC_CTX* m_ctx;
};

void hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, 64> out);

}  // namespace larkpost::cashu
