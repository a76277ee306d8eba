#include "client/cashu/derive.h"

#include <cstdio>
#include <vector>

#include <openssl/crypto.h>

#include "client/cashu/curve.h"
#include "client/cashu/hash.h"
#include "internal/nostr/hex.h"

namespace larkpost::cashu {

namespace {

// Separates the wallet seed from every other use of the agent's key. It is
// fixed for good: changing even one byte gives every existing wallet a new
// seed, so the secrets of its proofs and of its unfinished outputs could no
// longer be derived again. Exactly 22 bytes.
constexpr std::string_view kWalletSeedLabel = "larkpost-cashu-seed-v1";
static_assert(kWalletSeedLabel.size() == 22);

// NUT-13 domain separator for version-01 keysets.
constexpr std::string_view kKdfLabel = "Cashu_KDF_HMAC_SHA256";

std::span<const uint8_t> bytesOf(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Length of the valid UTF-8 sequence at s[i] and its code point; length 0
// when there is none.
size_t utf8At(std::string_view s, size_t i, uint32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (b & 0x3f);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) return 0;
    return n;
}

// The %q form of a text: in double quotes, a backslash before '"' and '\',
// C escapes for the usual control characters, \xNN for other control bytes
// and bytes that are not valid UTF-8, \u00NN for the C1 controls; any other
// UTF-8 character is kept as it is.
std::string quote(std::string_view s)
{
    std::string out = "\"";
    char esc[8];
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        uint32_t cp = 0;
        if (const size_t n = c >= 0x80 ? utf8At(s, i, cp) : 0; n > 0) {
            if (cp <= 0x9f) {
                std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(cp));
                out += esc;
            } else {
                out.append(s.substr(i, n));
            }
            i += n - 1;
            continue;
        }
        std::snprintf(esc, sizeof(esc), "\\x%02x", c);
        out += esc;
    }
    out += '"';
    return out;
}

}  // namespace

Seed::~Seed() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

Seed SeedFromNostrKey(std::span<const uint8_t> secret_key)
{
    std::array<uint8_t, 64> bytes;
    hmacSha512(bytesOf(kWalletSeedLabel), secret_key, bytes);
    Seed seed{bytes};
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return seed;
}

base::Result<Derived> DeriveV2(std::span<const uint8_t> seed, std::string_view keyset_id, uint64_t counter)
{
    auto id = nostr::HexDecode(keyset_id);
    if (!id || id->empty() || (*id)[0] != 0x01) {
        return base::Fail(base::ErrorKind::Invalid,
                          "cashu: keyset " + quote(keyset_id) + " is not a version-01 keyset");
    }
    // NUT-13 base = label || id bytes || counter (8 bytes big-endian); the
    // secret's message ends in 0x00, r's in 0x01.
    std::vector<uint8_t> message;
    message.reserve(kKdfLabel.size() + id->size() + 9);
    message.insert(message.end(), kKdfLabel.begin(), kKdfLabel.end());
    message.insert(message.end(), id->begin(), id->end());
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<uint8_t>(counter >> shift));
    message.push_back(0x00);

    HmacSha256 mac{seed};
    std::array<uint8_t, 32> secret_bytes;
    mac.Update(message).Final(secret_bytes);
    message.back() = 0x01;
    mac.Restart();
    std::array<uint8_t, 32> r_bytes;
    mac.Update(message).Final(r_bytes);

    std::array<uint8_t, 32> reduced = reduceModN(r_bytes);
    OPENSSL_cleanse(r_bytes.data(), r_bytes.size());
    auto r = Scalar::FromBytes(reduced);
    const bool zero = !r;  // below n after reduction, so only 0 can be refused
    OPENSSL_cleanse(reduced.data(), reduced.size());
    if (zero) {
        OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());
        return base::Fail(base::ErrorKind::Crypto, "cashu: r == 0");
    }
    Derived out{nostr::HexEncode(secret_bytes), std::move(*r)};
    OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());
    return out;
}

}  // namespace larkpost::cashu
