/*
 * Ties a mint's public keys to the identifier they are listed under, and turns hex into curve
 * points. The identifier hashes one canonical text, so checking it means rebuilding that text and
 * comparing; KeysetCache::Keys does so for fetched and kept keys alike. Nothing here holds state.
 */
#include "client/cashu/keyset.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "client/cashu/hash.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {

namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// strconv.ParseUint semantics as far as keyset ids need them: digits only,
// saturating at 2^64 - 1, anything else 0.
uint64_t parseAmount(std::string_view s)
{
    if (s.empty()) return 0;
    for (char c : s) {
        // The whole text is checked before any arithmetic, so "12x" gives 0, not 12.
        if (c < '0' || c > '9') return 0;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying: with v = 1844674407370955161, d = 5 still fits
        // and gives exactly 2^64 - 1, while d = 6 lowers the bound to 1844674407370955160 and
        // saturates.
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::string KeysetIDv2(const std::map<std::string, std::string>& keys, std::string_view unit,
                       uint64_t input_fee_ppk, std::optional<int64_t> final_expiry)
{
    // The map iterates in text order ("1", "16", "2"), but the identifier needs 1, 2, 16, so the
    // entries are copied out with numeric amounts.
    std::vector<std::pair<uint64_t, std::string>> pairs;
    pairs.reserve(keys.size());
    for (const auto& [amount, key] : keys) pairs.emplace_back(parseAmount(amount), lower(key));
    // Stable, so that two keys naming the same amount ("8" and "08") keep
    // one fixed order and the identifier stays a function of the map.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string text;
    text.reserve(pairs.size() * 80 + 64);
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) text += ',';
        // Written from the parsed number, so a map key "08" enters the text as "8".
        text += std::to_string(pairs[i].first);
        text += ':';
        text += pairs[i].second;
    }
    text += "|unit:";
    text += lower(unit);
    if (input_fee_ppk != 0) {
        text += "|input_fee_ppk:";
        text += std::to_string(input_fee_ppk);
    }
    // An absent expiry and one of 0 give the same identifier; a negative one is written with its
    // sign.
    if (final_expiry.has_value() && *final_expiry != 0) {
        text += "|final_expiry:";
        text += std::to_string(*final_expiry);
    }
    const Digest32 digest =
        sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return "01" + nostr::HexEncode(digest);
}

base::Status VerifyKeysetID(const KeysetKeys& keyset, uint64_t input_fee_ppk)
{
    if (keyset.ID.size() < 2 || keyset.ID.compare(0, 2, "01") != 0) return {};
    const std::string computed = KeysetIDv2(keyset.Keys, keyset.Unit, input_fee_ppk, keyset.FinalExpiry);
    // The computed id is lower-case hex, so the same digits in upper case are refused too.
    if (computed != keyset.ID) {
        return base::Fail(base::ErrorKind::Crypto, "cashu: keyset id " + keyset.ID +
                                                       " does not match its keys (" + computed + ")");
    }
    return {};
}

base::Result<Point> parsePub(std::string_view hex)
{
    auto bytes = nostr::HexDecode(hex);
    if (!bytes) return base::Fail(std::move(bytes.error()));
    secp256k1_pubkey point;
    // An empty vector's data() may be null, which libsecp256k1 treats as an illegal argument, so
    // emptiness is tested first. The parser takes 33-byte compressed and 65-byte uncompressed
    // forms; both end up as the same kind of Point.
    if (bytes->empty() ||
        secp256k1_ec_pubkey_parse(nostr::Secp(), &point, bytes->data(), bytes->size()) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "secp256k1: malformed public key");
    }
    return Point{point};
}

base::Result<std::string> Y(std::string_view secret)
{
    auto point = HashToCurve({reinterpret_cast<const uint8_t*>(secret.data()), secret.size()});
    if (!point) return base::Fail(std::move(point.error()));
    return point->Hex();
}

}  // namespace larkpost::cashu
