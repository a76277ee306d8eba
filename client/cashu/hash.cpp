#include "client/cashu/hash.h"

#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace larkpost::cashu {

namespace {

void check(int ok)
{
    if (ok != 1) std::abort();
}

EVP_MD* sha256Md()
{
    static EVP_MD* const md = [] {
        EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (m == nullptr) std::abort();
        return m;
    }();
    return md;
}

// One context per digest with the digest chosen and no key. Each MAC starts
// as a copy of it, which skips the digest lookup that configuring a fresh
// context costs; copying only reads the template, so threads may share it.
EVP_MAC_CTX* hmacTemplate(const char* digest)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) std::abort();
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (ctx == nullptr) std::abort();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_MAC_CTX_set_params(ctx, params));
    return ctx;
}

EVP_MAC_CTX* newHmac(EVP_MAC_CTX* tmpl, std::span<const uint8_t> key)
{
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
    if (ctx == nullptr) std::abort();
    // An empty key is a valid HMAC key, but OpenSSL reads a null pointer as
    // "keep the previous key", of which a fresh context has none.
    static const unsigned char kNoKey = 0;
    const unsigned char* key_ptr = key.empty() ? &kNoKey : key.data();
    check(EVP_MAC_init(ctx, key_ptr, key.size(), nullptr));
    return ctx;
}

EVP_MAC_CTX* hmacSha256Template()
{
    static EVP_MAC_CTX* const tmpl = hmacTemplate("SHA256");
    return tmpl;
}

EVP_MAC_CTX* hmacSha512Template()
{
    static EVP_MAC_CTX* const tmpl = hmacTemplate("SHA512");
    return tmpl;
}

}  // namespace

Sha256::Sha256() : m_ctx{EVP_MD_CTX_new()}
{
    if (m_ctx == nullptr) std::abort();
    check(EVP_DigestInit_ex2(m_ctx, sha256Md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

Sha256& Sha256::Update(std::span<const uint8_t> data)
{
    check(EVP_DigestUpdate(m_ctx, data.data(), data.size()));
    return *this;
}

Digest32 Sha256::Final()
{
    Digest32 out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(m_ctx, out.data(), &len));
    if (len != out.size()) std::abort();
    return out;
}

Digest32 sha256(std::span<const uint8_t> data)
{
    Digest32 out{};
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Md(), nullptr));
    if (len != out.size()) std::abort();
    return out;
}

HmacSha256::HmacSha256(std::span<const uint8_t> key) : m_ctx{newHmac(hmacSha256Template(), key)} {}

// OpenSSL clears the keyed state when it frees the context.
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(m_ctx); }

HmacSha256& HmacSha256::Update(std::span<const uint8_t> data)
{
    check(EVP_MAC_update(m_ctx, data.data(), data.size()));
    return *this;
}

void HmacSha256::Final(std::span<uint8_t, 32> out)
{
    size_t len = 0;
    check(EVP_MAC_final(m_ctx, out.data(), &len, out.size()));
    if (len != out.size()) std::abort();
}

void HmacSha256::Restart() { check(EVP_MAC_init(m_ctx, nullptr, 0, nullptr)); }

void hmacSha512(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::span<uint8_t, 64> out)
{
    EVP_MAC_CTX* ctx = newHmac(hmacSha512Template(), key);
    check(EVP_MAC_update(ctx, data.data(), data.size()));
    size_t len = 0;
    check(EVP_MAC_final(ctx, out.data(), &len, out.size()));
    EVP_MAC_CTX_free(ctx);
    if (len != out.size()) std::abort();
}

}  // namespace larkpost::cashu
