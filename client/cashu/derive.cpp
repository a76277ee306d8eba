#include "client/cashu/derive.h"

#include <vector>

#include "client/cashu/curve.h"
#include "client/cashu/hash.h"
#include "internal/base/quote.h"
#include "internal/base/wipe.h"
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

}  // namespace

Seed::~Seed() { base::Wipe(m_bytes); }

Seed SeedFromNostrKey(std::span<const uint8_t> secret_key)
{
    std::array<uint8_t, 64> bytes;
    hmacSha512(bytesOf(kWalletSeedLabel), secret_key, bytes);
    Seed seed{bytes};
    base::Wipe(bytes);
    return seed;
}

base::Result<Derived> DeriveV2(std::span<const uint8_t> seed, std::string_view keyset_id, uint64_t counter)
{
    auto id = nostr::HexDecode(keyset_id);
    if (!id || id->empty() || (*id)[0] != 0x01) {
        return base::Fail(base::ErrorKind::Invalid,
                          "cashu: keyset " + base::GoQuote(keyset_id) + " is not a version-01 keyset");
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
    base::WipeOnExit wipe_secret_bytes{secret_bytes};
    mac.Update(message).Final(secret_bytes);
    message.back() = 0x01;
    mac.Restart();
    std::array<uint8_t, 32> r_bytes;
    mac.Update(message).Final(r_bytes);

    std::array<uint8_t, 32> reduced = reduceModN(r_bytes);
    base::Wipe(r_bytes);
    auto r = Scalar::FromBytes(reduced);
    const bool zero = !r;  // below n after reduction, so only 0 can be refused
    base::Wipe(reduced);
    if (zero) return base::Fail(base::ErrorKind::Crypto, "cashu: r == 0");
    return Derived{nostr::HexEncode(secret_bytes), std::move(*r)};
}

}  // namespace larkpost::cashu
