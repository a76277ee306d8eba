// Cashu blind Diffie-Hellman key exchange (NUT-00) on secp256k1, its NUT-12
// DLEQ proofs and the NUT-20 quote signatures. Free functions without state; all curve work goes
// through libsecp256k1, all hashing through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <secp256k1.h>

#include "client/cashu/records.h"
#include "internal/base/error.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {

// A point of the secp256k1 group other than infinity (libsecp256k1's public
// key type). On the wire always its 33-byte SEC 1 compressed form.
class Point {
public:
    explicit Point(const secp256k1_pubkey& raw) : m_raw{raw} {}

    std::array<uint8_t, 33> Compressed() const;
    // 66 lower-case hex characters of Compressed().
    std::string Hex() const;
    const secp256k1_pubkey& Raw() const { return m_raw; }

    friend bool operator==(const Point& a, const Point& b);

private:
    secp256k1_pubkey m_raw;
};

// A scalar r with 1 <= r < n, such as a blinding factor. Its bytes are wiped
// when it goes away; copies carry their own wipe.
class Scalar {
public:
    // 32 bytes big-endian; fails with "cashu: invalid scalar" for 0, for n or
    // more, and for any other length.
    [[nodiscard]] static base::Result<Scalar> FromBytes(std::span<const uint8_t> bytes);

    Scalar(const Scalar&) = default;
    Scalar& operator=(const Scalar&) = default;
    ~Scalar();

    const std::array<uint8_t, 32>& Bytes() const { return m_bytes; }

private:
    Scalar() = default;
    std::array<uint8_t, 32> m_bytes{};
};

// NUT-00 hash_to_curve: the first counter whose candidate 0x02 || h parses is
// taken. Fails with "cashu: no point found" after 65,536 candidates.
[[nodiscard]] base::Result<Point> HashToCurve(std::span<const uint8_t> message);

// B_ = Y + r*G with Y = HashToCurve of the secret's text (its characters, not
// the bytes a hex secret spells).
[[nodiscard]] base::Result<Point> Blind(std::string_view secret, const Scalar& r);

// C = C_ - r*K. Only a mint that sent C_ = r*K could make this the point at
// infinity; that is refused rather than turned into a proof.
[[nodiscard]] base::Result<Point> Unblind(const Point& C_, const Scalar& r, const Point& K);

// NUT-12 challenge: SHA-256 of the points' uncompressed SEC 1 forms written
// as lower-case hex and concatenated (R1, R2, A, C_ in that order for a DLEQ
// proof). The hex text, not the bytes, is what is hashed.
std::array<uint8_t, 32> HashE(std::span<const Point> points);

// NUT-12 DLEQ proof of a blind signature: that C_ = a*B_ for the same a with
// A = a*G, so the mint signed B_ with the key it publishes for the amount.
// Checks e == HashE(R1, R2, A, C_) with R1 = s*G - e*A, R2 = s*B_ - e*C_.
// False for e or s outside 1..n-1 or of another length, and for any proof
// that does not hold; never an error, as the caller treats both alike.
bool VerifyDLEQ(const Point& A, const Point& B_, const Point& C_, std::span<const uint8_t> e,
                std::span<const uint8_t> s);

// NUT-20 digest of a locked mint request:
// SHA-256("Cashu_MintQuoteSig_v1" || len32(quote) || quote ||
//         for each output: len32(amount) || amount || len32(B_) || B_),
// amounts as minimal big-endian bytes, B_ hex-decoded. Fails on a B_ that is
// not hex.
[[nodiscard]] base::Result<std::array<uint8_t, 32>> MintQuoteMessage(
    std::string_view quote, std::span<const BlindedMessage> outputs);

// The digest that mints before the length-prefixed form check:
// SHA-256(quote || B_ text of every output), nothing decoded.
std::array<uint8_t, 32> MintQuoteMessageLegacy(std::string_view quote,
                                               std::span<const BlindedMessage> outputs);

// Quote ids come from counterparts (the mint, and the Lightning-address
// service that lists them). Real mints use UUIDs or base64url text; an id
// the wallet will sign over is 1 to 128 printable ASCII characters without
// white space, quotes, backslashes, brackets or braces, so that no message
// built from it can be a JSON text such as a Nostr event's serialization.
inline constexpr size_t kMaxQuoteIDLength = 128;
bool ValidQuoteID(std::string_view quote);

// BIP-340 signature by the wallet's signing key over MintQuoteMessage, as 128 lower-case
// hex characters.
//
// The signing key is also the agent's Nostr identity, so both signers refuse
// (kind Invalid, "cashu: refusing to sign ...", nothing signed) unless the
// quote id passes ValidQuoteID and there is at least one output, each of a
// positive amount with B_ the 66 lower-case hex characters of a compressed
// point. The legacy digest then covers text that starts with the quote id
// and ends in hex digits: never SHA-256 of a string a counterpart chose
// alone, never a NIP-01 serialization (which starts with "[" and ends in
// "\"]"), never a NUT-11 secret (a JSON array).
[[nodiscard]] base::Result<std::string> SignMintQuote(const nostr::SecretKey& key,
                                                      std::string_view quote,
                                                      std::span<const BlindedMessage> outputs);

// The same over MintQuoteMessageLegacy.
[[nodiscard]] base::Result<std::string> SignMintQuoteLegacy(const nostr::SecretKey& key,
                                                            std::string_view quote,
                                                            std::span<const BlindedMessage> outputs);

}  // namespace larkpost::cashu
