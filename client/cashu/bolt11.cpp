/*
 * Decodes a BOLT11 payment request into an Invoice and hands it back only once its signature has
 * checked out. DecodeInvoice drives one pass: the bech32 text is split into prefix and 5-bit
 * words, the prefix gives network and amount, and the words are cut into timestamp, tagged fields
 * and signature. The fields are read before the signature is checked, because an n field decides
 * whether the signature is verified against a given key or a key is recovered from it. Helpers
 * fill the same Invoice in turn and the first error ends the decoding, so a half-filled one never
 * reaches the caller.
 */
#include "client/cashu/bolt11.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <vector>

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "client/cashu/hash.h"
#include "internal/base/utf8.h"
#include "internal/nostr/bech32.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"

namespace larkpost::cashu {
namespace {

constexpr std::string_view kUriPrefix = "lightning:";
constexpr size_t kTimestampWords = 7;    // 35 bits
constexpr size_t kSignatureWords = 104;  // 520 bits: 64-byte signature + recovery id
constexpr uint64_t kMsatPerBtc = 100'000'000'000;
// 2.1e18, which fits in 64 bits (about 1.8e19), so the product cannot wrap.
constexpr uint64_t kMaxMsat = 21'000'000 * kMsatPerBtc;

// Tagged field types (the bech32 value of the field's letter).
constexpr uint8_t kTagPaymentHash = 1;       // p
constexpr uint8_t kTagFeatures = 5;          // 9
constexpr uint8_t kTagExpiry = 6;            // x
constexpr uint8_t kTagDescription = 13;      // d
constexpr uint8_t kTagPayee = 19;            // n
constexpr uint8_t kTagDescriptionHash = 23;  // h

base::Error decodeError(std::string message)
{
    return base::Error{base::ErrorKind::Decode, "bolt11: " + std::move(message)};
}

// Only s is folded to lower case, so prefix itself must be given in lower case or it can never
// match.
bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The amount part of the human-readable part (after the network), in msat.
// BOLT11: a positive decimal without leading zeros, then an optional
// multiplier; with p the last digit must be 0, since a millisatoshi is 10
// pico-bitcoin.
base::Result<uint64_t> parseAmount(std::string_view text)
{
    size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) ++digits;
    if (digits == 0) return base::Fail(decodeError("amount without digits"));
    if (text[0] == '0') return base::Fail(decodeError("amount with a leading zero"));
    const std::string_view rest = text.substr(digits);
    if (rest.size() > 1) return base::Fail(decodeError("invalid amount"));
    const bool pico = rest == "p";
    // At least one digit was found above, so digits - 1 is a valid index.
    if (pico && text[digits - 1] != '0') return base::Fail(decodeError("amount below a millisatoshi"));
    // In pico-bitcoin, 21 million BTC takes 2.1e19, more than 64 bits hold:
    // the trailing zero is dropped instead of dividing afterwards.
    uint64_t value = 0;
    // With p, "2500p" is read as 250 and that is already the msat value; "10p" gives 1, the
    // smallest amount that can be written.
    for (size_t i = 0; i < (pico ? digits - 1 : digits); ++i) {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(text[i] - '0'), &value)) {
            return base::Fail(decodeError("amount too large"));
        }
    }
    uint64_t msat = value;
    bool overflow = false;
    // Without a multiplier the number is whole bitcoin. With one it is scaled straight to msat:
    // "2500u" is 2500 * 100,000 = 250,000,000 msat.
    if (rest.empty()) {
        overflow = __builtin_mul_overflow(value, kMsatPerBtc, &msat);
    } else {
        switch (rest[0]) {
        case 'm': overflow = __builtin_mul_overflow(value, uint64_t{100'000'000}, &msat); break;
        case 'u': overflow = __builtin_mul_overflow(value, uint64_t{100'000}, &msat); break;
        case 'n': overflow = __builtin_mul_overflow(value, uint64_t{100}, &msat); break;
        case 'p': break;
        default: return base::Fail(decodeError("invalid amount multiplier"));
        }
    }
    // Both tests are needed: a product that wrapped around may land below the limit, and one that
    // fits in 64 bits may still be above it.
    if (overflow || msat > kMaxMsat) return base::Fail(decodeError("amount above 21 million BTC"));
    return msat;
}

// Big-endian number of 5-bit words; fails past 64 bits.
std::optional<uint64_t> wordsToNumber(std::span<const uint8_t> words)
{
    uint64_t v = 0;
    for (uint8_t w : words) {
        // If any of the top five bits is in use, the next shift would push it out. The test looks
        // at the value, not the word count, so leading zero words are accepted at any length; no
        // words at all give 0.
        if (v >> 59) return std::nullopt;
        v = (v << 5) | w;
    }
    return v;
}

// A field's words as bytes: BOLT11 pads field data with zero bits to a whole
// number of words, so the bits left over after the last byte must be zero.
base::Result<std::vector<uint8_t>> fieldBytes(std::span<const uint8_t> words, char letter)
{
    // 52 words are 260 bits, which is 32 bytes and 4 spare bits; 53 words are 265 bits, 33 bytes
    // and 1 spare bit.
    auto bytes = nostr::ConvertBits(words, 5, 8, /*pad=*/false);
    if (!bytes) return base::Fail(decodeError(std::string{"bad padding in the "} + letter + " field"));
    return bytes;
}

// BOLT 9 features an invoice may require (context 9): var_onion_optin,
// payment_secret, basic_mpp, option_route_blinding, option_payment_metadata.
// Another even bit set means a requirement we cannot know is met.
bool knownEvenFeature(size_t bit) { return bit == 8 || bit == 14 || bit == 16 || bit == 24 || bit == 48; }

// Odd bits mark optional features and pass even when unknown. For example, the words 16, 0, 0 set
// only bit 14: the first word is at i = 2, its top bit is b = 4, and 2 * 5 + 4 = 14, which is
// known.
base::Status checkFeatures(std::span<const uint8_t> words)
{
    const size_t n = words.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t w = words[n - 1 - i];  // big-endian: the last word holds bits 0..4
        for (size_t b = 0; b < 5; ++b) {
            const size_t bit = i * 5 + b;
            if ((w >> b & 1) && bit % 2 == 0 && !knownEvenFeature(bit)) {
                return base::Fail(decodeError("unknown required feature bit " + std::to_string(bit)));
            }
        }
    }
    return {};
}

// Which fields have been taken so far. A p, h or n field skipped for its length sets no flag, so
// it neither counts as a duplicate nor satisfies the need for a payment hash.
struct Seen {
    bool p = false, d = false, h = false, n = false, x = false;
};

base::Status once(bool& seen, char letter)
{
    if (seen) return base::Fail(decodeError(std::string{"more than one "} + letter + " field"));
    seen = true;
    return {};
}

// A 256-bit field (p, h) as lower-case hex.
base::Status readHash(std::span<const uint8_t> data, bool& seen, char letter, std::string& out)
{
    if (auto s = once(seen, letter); !s) return s;
    auto bytes = fieldBytes(data, letter);
    if (!bytes) return base::Fail(bytes.error());
    out = nostr::HexEncode(*bytes);
    return {};
}

// The tagged fields between the timestamp and the signature.
base::Status readFields(std::span<const uint8_t> words, Invoice& inv, std::array<uint8_t, 33>& payee, bool& has_payee)
{
    Seen seen;
    size_t i = 0;
    while (i < words.size()) {
        // A field starts with one word of type and two of length, so fewer than three remaining
        // words cannot hold even an empty field.
        if (words.size() - i < 3) return base::Fail(decodeError("truncated tagged field"));
        const uint8_t tag = words[i];
        // The length counts words, not bytes: 1 and 20 give 1 * 32 + 20 = 52. Two words can
        // express at most 1023.
        const size_t len = size_t{words[i + 1]} << 5 | words[i + 2];
        i += 3;
        // i never exceeds words.size(), so this subtraction cannot wrap; the check must come
        // before subspan, which does no bounds checking of its own.
        if (words.size() - i < len) return base::Fail(decodeError("tagged field runs past the signature"));
        const auto data = words.subspan(i, len);
        // Moving on before the switch lets a plain break in any case skip the field and continue
        // with the next one.
        i += len;
        switch (tag) {
        // Another length than 52 is a future variant of the field: skipped.
        case kTagPaymentHash:
            if (len != 52) break;
            if (auto s = readHash(data, seen.p, 'p', inv.PaymentHash); !s) return s;
            break;
        case kTagDescriptionHash:
            if (len != 52) break;
            if (auto s = readHash(data, seen.h, 'h', inv.DescriptionHash); !s) return s;
            break;
        case kTagPayee: {
            if (len != 53) break;
            if (auto s = once(seen.n, 'n'); !s) return s;
            auto bytes = fieldBytes(data, 'n');
            if (!bytes) return base::Fail(bytes.error());
            // The length test above makes this exactly 33 bytes, the size of payee. Whether they
            // form a curve point is left to checkSignature.
            std::copy(bytes->begin(), bytes->end(), payee.begin());
            has_payee = true;
            break;
        }
        case kTagDescription: {
            if (auto s = once(seen.d, 'd'); !s) return s;
            auto bytes = fieldBytes(data, 'd');
            if (!bytes) return base::Fail(bytes.error());
            std::string text(bytes->begin(), bytes->end());
            for (size_t k = 0; k < text.size();) {
                const auto step = base::Utf8At(text, k);
                if (!step.valid) return base::Fail(decodeError("description is not valid UTF-8"));
                k += step.len;
            }
            inv.Description = std::move(text);
            break;
        }
        case kTagExpiry: {
            if (auto s = once(seen.x, 'x'); !s) return s;
            auto v = wordsToNumber(data);
            if (!v) return base::Fail(decodeError("expiry too large"));
            // Replaces the default of 3600; an x field without data gives 0. The limit that
            // depends on the timestamp is applied in DecodeInvoice.
            inv.Expiry = *v;
            break;
        }
        // There is no duplicate check here: each feature field is tested on its own, and nothing
        // from it is stored.
        case kTagFeatures:
            if (auto s = checkFeatures(data); !s) return s;
            break;
        default:
            break;  // unknown, or known but of no use to us (s, c, f, r, ...)
        }
    }
    if (!seen.p) return base::Fail(decodeError("no payment hash"));
    return {};
}

// hrp = "ln" network [amount [multiplier]]
base::Status readPrefix(std::string_view hrp, Invoice& inv)
{
    if (hrp.size() < 2 || hrp.substr(0, 2) != "ln") return base::Fail(decodeError("not a Lightning invoice"));
    hrp.remove_prefix(2);
    size_t n = 0;
    while (n < hrp.size() && hrp[n] >= 'a' && hrp[n] <= 'z') ++n;
    // The network ends at the first character that is not a lower-case letter: "bc2500u" splits
    // into "bc" and "2500u". The name is not compared with a list, so accepting a given network is
    // up to the caller.
    if (n == 0) return base::Fail(decodeError("no network"));
    inv.Network = std::string{hrp.substr(0, n)};
    if (n < hrp.size()) {
        auto msat = parseAmount(hrp.substr(n));
        if (!msat) return base::Fail(msat.error());
        inv.AmountMsat = *msat;
    }
    return {};
}

// Checks the signature over prefix and data, and sets inv.Payee on success. A null payee means the
// invoice had no n field, so the key is recovered instead.
base::Status checkSignature(std::string_view hrp, std::span<const uint8_t> signed_words,
                            std::span<const uint8_t> sig_words, const std::array<uint8_t, 33>* payee, Invoice& inv)
{
    auto sig_bytes = nostr::ConvertBits(sig_words, 5, 8, /*pad=*/false);  // 520 bits: exactly 65 bytes
    if (!sig_bytes || sig_bytes->size() != 65) return base::Fail(decodeError("bad signature"));
    const int recid = (*sig_bytes)[64];
    // libsecp256k1 treats a recovery id outside 0..3 as misuse and by default aborts the process,
    // so it has to be refused before the parse call.
    if (recid > 3) return base::Fail(decodeError("bad signature"));

    // The signed words rarely fill whole bytes, so padding is allowed here, unlike in a field. A
    // timestamp and one p field are 7 + 55 = 62 words or 310 bits, which become 39 bytes with 2
    // zero bits at the end.
    auto message = nostr::ConvertBits(signed_words, 5, 8, /*pad=*/true);
    if (!message) return base::Fail(decodeError("bad signature"));
    Sha256 h;
    // The prefix goes in as its characters, not as 5-bit words, which puts network and amount
    // under the signature too.
    h.Update(std::span{reinterpret_cast<const uint8_t*>(hrp.data()), hrp.size()});
    h.Update(*message);
    const Digest32 digest = h.Final();

    const secp256k1_context* ctx = nostr::Secp();
    secp256k1_ecdsa_recoverable_signature rsig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig_bytes->data(), recid)) {
        return base::Fail(decodeError("bad signature"));
    }
    secp256k1_pubkey key;
    if (payee) {
        if (!secp256k1_ec_pubkey_parse(ctx, &key, payee->data(), payee->size())) {
            return base::Fail(decodeError("bad payee key"));
        }
        // BOLT11 signatures may carry a high S; libsecp256k1 verifies only
        // the lower form, which is equally valid for the same key.
        secp256k1_ecdsa_signature sig;
        // The conversion drops the recovery id, since verifying against a known key does not need
        // it.
        secp256k1_ecdsa_recoverable_signature_convert(ctx, &sig, &rsig);
        secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
        if (!secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &key)) return base::Fail(decodeError("bad signature"));
    } else if (!secp256k1_ecdsa_recover(ctx, &key, &rsig, digest.data())) {
        return base::Fail(decodeError("bad signature"));
    }
    std::array<uint8_t, 33> out;
    // Passed in as the buffer's capacity and set by the call to the bytes written, 33 for a
    // compressed key.
    size_t out_len = out.size();
    secp256k1_ec_pubkey_serialize(ctx, out.data(), &out_len, &key, SECP256K1_EC_COMPRESSED);
    inv.Payee = nostr::HexEncode(out);
    return {};
}

}  // namespace

base::Result<Invoice> DecodeInvoice(std::string_view bolt11)
{
    // Removed before the length check, so the URI scheme does not count towards the limit. Only
    // one such prefix is taken off.
    if (startsWithNoCase(bolt11, kUriPrefix)) bolt11.remove_prefix(kUriPrefix.size());
    if (bolt11.size() > kMaxInvoiceLength) {
        return base::Fail(decodeError("invoice too long: " + std::to_string(bolt11.size()) + " characters, at most " +
                                      std::to_string(kMaxInvoiceLength)));
    }
    auto text = nostr::Bech32Decode(bolt11, kMaxInvoiceLength);
    if (!text) return base::Fail(base::Error::Wrap("bolt11: ", text.error(), base::ErrorKind::Decode));

    Invoice inv;
    if (auto s = readPrefix(text->hrp, inv); !s) return base::Fail(s.error());

    // This span and those cut from it view text->values without copying, so text must stay alive
    // until checkSignature has returned.
    const std::span<const uint8_t> words = text->values;
    // At least 7 + 104 = 111 words, which keeps the first, last and subspan calls below in range.
    // Exactly 111 leaves no tagged fields and is then refused by readFields for lack of a payment
    // hash.
    if (words.size() < kTimestampWords + kSignatureWords) return base::Fail(decodeError("invoice too short"));
    const auto signed_words = words.first(words.size() - kSignatureWords);
    const auto sig_words = words.last(kSignatureWords);

    // 35 bits always fit: no overflow possible here.
    inv.Timestamp = static_cast<int64_t>(*wordsToNumber(signed_words.first(kTimestampWords)));

    std::array<uint8_t, 33> payee{};
    bool has_payee = false;
    if (auto s = readFields(signed_words.subspan(kTimestampWords), inv, payee, has_payee); !s) {
        return base::Fail(s.error());
    }
    // Comparing with the room left avoids forming a sum that could overflow. The timestamp is
    // between 0 and 2^35 - 1, so the difference is positive and the cast keeps its value.
    if (inv.Expiry > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - inv.Timestamp)) {
        return base::Fail(decodeError("expiry too large"));
    }
    if (auto s = checkSignature(text->hrp, signed_words, sig_words, has_payee ? &payee : nullptr, inv); !s) {
        return base::Fail(s.error());
    }
    return inv;
}

std::optional<uint64_t> AmountSats(const Invoice& inv)
{
    if (!inv.AmountMsat) return std::nullopt;
    // Dividing first and adding one for a remainder cannot overflow, as adding 999 beforehand
    // could. 1000 msat give 1 sat, 1001 give 2.
    return *inv.AmountMsat / 1000 + (*inv.AmountMsat % 1000 != 0 ? 1 : 0);
}

}  // namespace larkpost::cashu
