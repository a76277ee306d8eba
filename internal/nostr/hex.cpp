/*
 * Converts bytes to lower-case hex and back. Both decoders validate the whole text first and only
 * then run the one loop that writes, so that loop needs no error path.
 */
#include "internal/nostr/hex.h"

#include <cstdio>

namespace larkpost::nostr {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns the value of a hex digit, or -1 for any other character; 'b' and 'B' both give 11.
int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes outside printable ASCII are shown by value, so control characters and pieces of UTF-8
// sequences do not enter the message raw.
base::Error invalidChar(std::string_view text, size_t pos)
{
    const auto c = static_cast<unsigned char>(text[pos]);
    std::string shown;
    if (c >= 0x20 && c < 0x7f) {
        shown = std::string{'\''} + static_cast<char>(c) + '\'';
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", c);
        shown = buf;
    }
    return base::Error{base::ErrorKind::Decode,
                       "invalid hex character " + shown + " at " + std::to_string(pos)};
}

// Checks every character before anything is written, so a failed decode
// never leaves half a secret behind in the caller's buffer.
base::Status validate(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (nibble(text[i]) < 0) return base::Fail(invalidChar(text, i));
    }
    // Tested after the characters, so a text with both faults is reported by its bad character.
    if (text.size() % 2 != 0) return base::Fail(base::ErrorKind::Decode, "odd length hex string");
    return {};
}

// Requires text that passed validate and room for text.size() / 2 bytes at out. The first digit of
// a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
void decodeValid(std::string_view text, uint8_t* out)
{
    for (size_t i = 0; i < text.size() / 2; ++i) {
        out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes)
{
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

base::Result<std::vector<uint8_t>> HexDecode(std::string_view text)
{
    if (auto ok = validate(text); !ok) return base::Fail(ok.error());
    // Empty text is valid and gives an empty vector.
    std::vector<uint8_t> out(text.size() / 2);
    decodeValid(text, out.data());
    return out;
}

base::Status HexDecodeInto(std::string_view text, std::span<uint8_t> out)
{
    if (auto ok = validate(text); !ok) return ok;
    // Must precede decodeValid, which writes as many bytes as the text holds without knowing the
    // size of out.
    if (text.size() != out.size() * 2) {
        return base::Fail(base::ErrorKind::Decode, "expected " + std::to_string(out.size() * 2) +
                                                       " hex digits, got " + std::to_string(text.size()));
    }
    decodeValid(text, out.data());
    return {};
}

}  // namespace larkpost::nostr
