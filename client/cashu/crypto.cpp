#include "client/cashu/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "client/cashu/hash.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {

namespace {

constexpr std::string_view kHashToCurveDomain = "Secp256k1_HashToCurve_Cashu_";
constexpr std::string_view kMintQuoteTag = "Cashu_MintQuoteSig_v1";

std::span<const uint8_t> bytesOf(std::string_view s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void putBE32(Sha256& h, uint32_t v)
{
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    h.Update(b);
}

// P + Q. libsecp256k1's combine also handles P == Q; it fails only when the
// sum is the point at infinity, which has no public-key form.
bool add(const Point& p, const Point& q, secp256k1_pubkey& out)
{
    const secp256k1_pubkey* terms[2] = {&p.Raw(), &q.Raw()};
    return secp256k1_ec_pubkey_combine(nostr::Secp(), &out, terms, 2) == 1;
}

// k*P for an arbitrary point P. Cannot fail for a valid scalar and a point
// other than infinity (the group has prime order).
Point mul(const Scalar& k, const Point& p)
{
    secp256k1_pubkey out = p.Raw();
    if (secp256k1_ec_pubkey_tweak_mul(nostr::Secp(), &out, k.Bytes().data()) != 1) std::abort();
    return Point{out};
}

Point neg(const Point& p)
{
    secp256k1_pubkey out = p.Raw();
    if (secp256k1_ec_pubkey_negate(nostr::Secp(), &out) != 1) std::abort();
    return Point{out};
}

base::Result<std::string> signDigest(const nostr::SecretKey& key, const std::array<uint8_t, 32>& digest)
{
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(nostr::Secp(), &keypair, key.bytes().data()) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "cashu: invalid signing key");
    }
    base::WipeOnExit wipe_keypair{keypair};
    // BIP-340 recommends fresh auxiliary randomness for each signature; it
    // hardens the nonce against fault and side-channel attacks.
    unsigned char aux[32];
    if (auto ok = base::RandomBytes(aux); !ok) {
        return base::Fail(base::Error::Wrap("cashu: no randomness for signing: ", ok.error(), base::ErrorKind::Crypto));
    }
    unsigned char sig[64];
    const int ok = secp256k1_schnorrsig_sign32(nostr::Secp(), sig, digest.data(), &keypair, aux);
    if (ok != 1) return base::Fail(base::ErrorKind::Crypto, "cashu: signing failed");
    return nostr::HexEncode(sig);
}

}  // namespace

std::array<uint8_t, 33> Point::Compressed() const
{
    std::array<uint8_t, 33> out{};
    size_t len = out.size();
    secp256k1_ec_pubkey_serialize(nostr::Secp(), out.data(), &len, &m_raw, SECP256K1_EC_COMPRESSED);
    return out;
}

std::string Point::Hex() const { return nostr::HexEncode(Compressed()); }

bool operator==(const Point& a, const Point& b)
{
    return secp256k1_ec_pubkey_cmp(nostr::Secp(), &a.m_raw, &b.m_raw) == 0;
}

base::Result<Scalar> Scalar::FromBytes(std::span<const uint8_t> bytes)
{
    if (bytes.size() != 32 || secp256k1_ec_seckey_verify(nostr::Secp(), bytes.data()) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "cashu: invalid scalar");
    }
    Scalar s;
    std::memcpy(s.m_bytes.data(), bytes.data(), 32);
    return s;
}

Scalar::~Scalar() { base::Wipe(m_bytes); }

base::Result<Point> HashToCurve(std::span<const uint8_t> message)
{
    Sha256 outer;
    const Digest32 msg_hash = outer.Update(bytesOf(kHashToCurveDomain)).Update(message).Final();

    uint8_t block[36];
    std::memcpy(block, msg_hash.data(), msg_hash.size());
    uint8_t candidate[33];
    candidate[0] = 0x02;
    for (uint32_t counter = 0; counter <= 0xffff; ++counter) {
        block[32] = static_cast<uint8_t>(counter);
        block[33] = static_cast<uint8_t>(counter >> 8);
        block[34] = static_cast<uint8_t>(counter >> 16);
        block[35] = static_cast<uint8_t>(counter >> 24);
        const Digest32 h = sha256(block);
        std::memcpy(candidate + 1, h.data(), h.size());
        // Parsing succeeds exactly when x < p and x^3 + 7 is a square mod p;
        // the 0x02 prefix picks the even root.
        secp256k1_pubkey point;
        if (secp256k1_ec_pubkey_parse(nostr::Secp(), &point, candidate, sizeof(candidate)) == 1) {
            return Point{point};
        }
    }
    return base::Fail(base::ErrorKind::Crypto, "cashu: no point found");
}

base::Result<Point> Blind(std::string_view secret, const Scalar& r)
{
    auto y = HashToCurve(bytesOf(secret));
    if (!y) return base::Fail(std::move(y.error()));
    secp256k1_pubkey rg;
    if (secp256k1_ec_pubkey_create(nostr::Secp(), &rg, r.Bytes().data()) != 1) std::abort();
    secp256k1_pubkey sum;
    if (!add(*y, Point{rg}, sum)) {
        return base::Fail(base::ErrorKind::Crypto, "cashu: blinded point is at infinity");
    }
    return Point{sum};
}

base::Result<Point> Unblind(const Point& C_, const Scalar& r, const Point& K)
{
    secp256k1_pubkey c;
    if (!add(C_, neg(mul(r, K)), c)) {
        return base::Fail(base::ErrorKind::Crypto, "cashu: unblinded signature is the point at infinity");
    }
    return Point{c};
}

std::array<uint8_t, 32> HashE(std::span<const Point> points)
{
    Sha256 h;
    for (const Point& p : points) {
        uint8_t raw[65];
        size_t len = sizeof(raw);
        secp256k1_ec_pubkey_serialize(nostr::Secp(), raw, &len, &p.Raw(), SECP256K1_EC_UNCOMPRESSED);
        h.Update(bytesOf(nostr::HexEncode({raw, len})));
    }
    return h.Final();
}

namespace {

// x*P - y*Q, or nothing when a scalar is not in 1..n-1 or the difference is
// the point at infinity. P absent means the generator.
std::optional<Point> mulSub(std::span<const uint8_t> x, const Point* p, std::span<const uint8_t> y, const Point& q)
{
    secp256k1_pubkey xp;
    if (p == nullptr) {
        if (secp256k1_ec_pubkey_create(nostr::Secp(), &xp, x.data()) != 1) return std::nullopt;
    } else {
        xp = p->Raw();
        if (secp256k1_ec_pubkey_tweak_mul(nostr::Secp(), &xp, x.data()) != 1) return std::nullopt;
    }
    secp256k1_pubkey yq = q.Raw();
    if (secp256k1_ec_pubkey_tweak_mul(nostr::Secp(), &yq, y.data()) != 1) return std::nullopt;
    if (secp256k1_ec_pubkey_negate(nostr::Secp(), &yq) != 1) return std::nullopt;
    secp256k1_pubkey out;
    if (!add(Point{xp}, Point{yq}, out)) return std::nullopt;
    return Point{out};
}

}  // namespace

bool VerifyDLEQ(const Point& A, const Point& B_, const Point& C_, std::span<const uint8_t> e,
                std::span<const uint8_t> s)
{
    if (e.size() != 32 || s.size() != 32) return false;
    // The tweak and create calls refuse scalars of 0 or n and more, so a
    // proof with e = 0 (which would make R1 = s*G prove nothing about A)
    // cannot pass.
    const auto r1 = mulSub(s, nullptr, e, A);
    if (!r1) return false;
    const auto r2 = mulSub(s, &B_, e, C_);
    if (!r2) return false;
    const Point points[4] = {*r1, *r2, A, C_};
    const auto expect = HashE(points);
    return std::equal(expect.begin(), expect.end(), e.begin());
}

base::Result<std::array<uint8_t, 32>> MintQuoteMessage(std::string_view quote,
                                                       std::span<const BlindedMessage> outputs)
{
    Sha256 h;
    h.Update(bytesOf(kMintQuoteTag));
    putBE32(h, static_cast<uint32_t>(quote.size()));
    h.Update(bytesOf(quote));
    for (const BlindedMessage& out : outputs) {
        auto b = nostr::HexDecode(out.B);
        if (!b) return base::Fail(std::move(b.error()));
        uint8_t amount[8];
        size_t amount_len = 0;
        for (int shift = 56; shift >= 0; shift -= 8) {
            const auto byte = static_cast<uint8_t>(out.Amount >> shift);
            if (amount_len == 0 && byte == 0) continue;  // minimal big-endian: 0 -> no bytes
            amount[amount_len++] = byte;
        }
        putBE32(h, static_cast<uint32_t>(amount_len));
        h.Update({amount, amount_len});
        putBE32(h, static_cast<uint32_t>(b->size()));
        h.Update(*b);
    }
    return h.Final();
}

std::array<uint8_t, 32> MintQuoteMessageLegacy(std::string_view quote,
                                               std::span<const BlindedMessage> outputs)
{
    Sha256 h;
    h.Update(bytesOf(quote));
    for (const BlindedMessage& out : outputs) h.Update(bytesOf(out.B));
    return h.Final();
}

bool ValidQuoteID(std::string_view quote)
{
    if (quote.empty() || quote.size() > kMaxQuoteIDLength) return false;
    for (const char c : quote) {
        if (c <= ' ' || c > '~') return false;  // controls, space, DEL and beyond ASCII
        if (c == '"' || c == '\'' || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    }
    return true;
}

namespace {

bool compressedPointHex(std::string_view b)
{
    if (b.size() != 66 || (b.substr(0, 2) != "02" && b.substr(0, 2) != "03")) return false;
    for (const char c : b) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// What a NUT-20 signature may cover. The quote id is the counterpart's; the
// outputs are the wallet's own, fresh from its seed, and they close the
// message. Without them the legacy digest is SHA-256(quote id) alone: a
// signature over any digest the counterpart likes, for instance a Nostr
// event's id.
base::Status signableMintRequest(std::string_view quote, std::span<const BlindedMessage> outputs)
{
    if (!ValidQuoteID(quote)) return base::Fail(base::ErrorKind::Invalid, "cashu: refusing to sign for a malformed quote id");
    if (outputs.empty()) return base::Fail(base::ErrorKind::Invalid, "cashu: refusing to sign a mint request without outputs");
    for (const BlindedMessage& out : outputs) {
        if (out.Amount == 0 || !compressedPointHex(out.B)) {
            return base::Fail(base::ErrorKind::Invalid, "cashu: refusing to sign a mint request with a malformed output");
        }
    }
    return {};
}

}  // namespace

// Signing site: the agent's key (its Nostr identity) signs the NUT-20
// digest. Bytes signed: the tag "Cashu_MintQuoteSig_v1", then length-prefixed
// quote id, amounts and B_ values. The counterpart chooses the quote id; the
// wallet chooses the outputs (signableMintRequest checks both).
base::Result<std::string> SignMintQuote(const nostr::SecretKey& key, std::string_view quote,
                                        std::span<const BlindedMessage> outputs)
{
    if (auto ok = signableMintRequest(quote, outputs); !ok) return tl::unexpected(std::move(ok.error()));
    auto digest = MintQuoteMessage(quote, outputs);
    if (!digest) return base::Fail(std::move(digest.error()));
    return signDigest(key, *digest);
}

// Signing site: SHA-256(quote id || B_ hex || ...), no tag and no lengths.
// The counterpart chooses the quote id, the start of the message; the wallet's
// own B_ values end it, so it ends in hex digits (signableMintRequest).
base::Result<std::string> SignMintQuoteLegacy(const nostr::SecretKey& key, std::string_view quote,
                                              std::span<const BlindedMessage> outputs)
{
    if (auto ok = signableMintRequest(quote, outputs); !ok) return tl::unexpected(std::move(ok.error()));
    return signDigest(key, MintQuoteMessageLegacy(quote, outputs));
}

}  // namespace larkpost::cashu
