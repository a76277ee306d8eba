/*
 * Turns 5-bit values into checksummed bech32 text and back, and regroups bytes into such values.
 * Encoding and decoding share one checksum path: the prefix is expanded, the data appended, and
 * the whole run through the same polynomial remainder, which must come out as 1 for a valid
 * string. Callers holding bytes regroup 8 to 5 with padding before encoding, and 5 to 8 without
 * padding after decoding. Nothing is kept between calls; the shared tables are constants.
 */
#include "internal/nostr/bech32.h"

#include <array>
#include <cstdio>

namespace larkpost::nostr {

namespace {

// A character's index is the 5-bit value it stands for: 'q' is 0, 'l' is 31.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kChecksumLength = 6;

// Inverts kCharset at compile time, with -1 for characters outside it. Letters have entries in
// lower case only, so a caller folds case first, and the index must stay below 128.
constexpr std::array<int8_t, 128> reverseCharset()
{
    std::array<int8_t, 128> rev{};
    rev.fill(-1);
    for (int i = 0; i < 32; ++i) rev[static_cast<unsigned char>(kCharset[i])] = static_cast<int8_t>(i);
    return rev;
}
constexpr auto kReverse = reverseCharset();

// Keeps a 30-bit remainder in chk. Each step shifts out the top five bits and folds them back in
// by XORing one generator constant per set bit.
uint32_t polymod(std::span<const uint8_t> values, uint32_t chk = 1)
{
    static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (uint8_t v : values) {
        const uint32_t top = chk >> 25;
        // Masking to 25 bits before the shift keeps the remainder within 30 bits. The shift binds
        // tighter than ^, so v lands in the five freed bits.
        chk = (chk & 0x1ffffff) << 5 ^ v;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= kGen[i];
        }
    }
    return chk;
}

// Splits each character into its high three and low five bits, so the checksum covers the prefix
// in 5-bit values too: 'n' (0x6e) gives 3 before the zero and 14 after it.
std::vector<uint8_t> hrpExpand(std::string_view hrp)
{
    std::vector<uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<uint8_t>(c & 31));
    return out;
}

base::Error decodeError(std::string message)
{
    return base::Error{base::ErrorKind::Decode, "bech32: " + std::move(message)};
}

std::string showChar(char c, size_t pos)
{
    const auto u = static_cast<unsigned char>(c);
    char buf[48];
    if (u >= 0x20 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "'%c' at %zu", c, pos);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02x at %zu", u, pos);
    }
    return buf;
}

}  // namespace

std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> values)
{
    std::vector<uint8_t> check = hrpExpand(hrp);
    check.insert(check.end(), values.begin(), values.end());
    // Six zeros stand where the checksum will go. The XOR with 1 below makes the finished string's
    // remainder 1, which is what the decoder tests for.
    check.insert(check.end(), kChecksumLength, 0);
    const uint32_t mod = polymod(check) ^ 1;

    std::string out{hrp};
    out.reserve(hrp.size() + 1 + values.size() + kChecksumLength);
    out += '1';
    // Values must already be below 32: the mask keeps the index inside the table, but the checksum
    // was taken over the unmasked value.
    for (uint8_t v : values) out += kCharset[v & 31];
    for (size_t i = 0; i < kChecksumLength; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
    return out;
}

base::Result<Bech32Text> Bech32Decode(std::string_view text, size_t max_length)
{
    if (text.size() > max_length) {
        return base::Fail(decodeError("string too long: " + std::to_string(text.size()) + " characters, at most " +
                                      std::to_string(max_length)));
    }
    bool lower = false;
    bool upper = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Also bounds the later kReverse lookup, whose table ends at 127.
        if (c < 33 || c > 126) return base::Fail(decodeError("invalid character " + showChar(text[i], i)));
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return base::Fail(decodeError("mixed case"));

    // The last '1' is the separator: the prefix may contain that digit, the data alphabet does
    // not.
    const size_t sep = text.rfind('1');
    if (sep == std::string_view::npos) return base::Fail(decodeError("missing separator '1'"));
    if (sep == 0) return base::Fail(decodeError("empty human-readable part"));
    if (text.size() - sep - 1 < kChecksumLength) return base::Fail(decodeError("data part too short for a checksum"));

    Bech32Text out;
    out.hrp.reserve(sep);
    for (size_t i = 0; i < sep; ++i) {
        char c = text[i];
        // The checksum is defined over the lower-case prefix, so an all-upper-case string verifies
        // only after folding.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.hrp += c;
    }
    std::vector<uint8_t> data;
    data.reserve(text.size() - sep - 1);
    for (size_t i = sep + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const int8_t v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) return base::Fail(decodeError("invalid data character " + showChar(text[i], i)));
        data.push_back(static_cast<uint8_t>(v));
    }
    std::vector<uint8_t> check = hrpExpand(out.hrp);
    check.insert(check.end(), data.begin(), data.end());
    if (polymod(check) != 1) return base::Fail(decodeError("invalid checksum"));

    // Shrinking with erase: g++ 12 cannot see that resize() here never
    // grows, and warns about a memset it would never run.
    data.erase(data.end() - static_cast<std::ptrdiff_t>(kChecksumLength), data.end());
    out.values = std::move(data);
    return out;
}

// acc holds the bits read but not yet emitted, and bits counts them; fewer than `to` remain after
// each input value. Both widths must be from 1 to 8.
base::Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int from, int to, bool pad)
{
    uint32_t acc = 0;
    int bits = 0;
    const uint32_t maxv = (1u << to) - 1;
    std::vector<uint8_t> out;
    out.reserve(in.size() * static_cast<size_t>(from) / static_cast<size_t>(to) + 1);
    for (uint8_t v : in) {
        if (v >> from) return base::Fail(decodeError("value out of range for " + std::to_string(from) + "-bit groups"));
        acc = (acc << from) | v;
        bits += from;
        while (bits >= to) {
            bits -= to;
            out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
        }
        acc &= (1u << bits) - 1;  // keep only the bits not yet emitted
    }
    if (pad) {
        // Zeros fill the last group from the right. 0xff regrouped 8 to 5 emits 31, then the
        // leftover 111 becomes 11100, which is 28.
        if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
    } else if (bits >= from || (acc & ((1u << bits) - 1)) != 0) {
        return base::Fail(decodeError("invalid padding"));
    }
    return out;
}

}  // namespace larkpost::nostr
