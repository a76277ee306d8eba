/*
 * Wraps 32 key bytes as prefixed bech32 text and unwraps them again. Decoding checks the checksum,
 * prefix, padding and length in turn before it copies a byte to the caller. The secret and public
 * forms share this path, so its intermediate buffers are wiped for both.
 */
#include "internal/nostr/nip19.h"

#include <algorithm>

#include "internal/base/wipe.h"
#include "internal/nostr/bech32.h"
#include "internal/nostr/hex.h"

namespace larkpost::nostr {

namespace {

// 32 bytes become 52 values; with a four-letter prefix, the separator and the checksum the text
// has 4 + 1 + 52 + 6 = 63 characters, within the decoder's default limit.
std::string encode32(std::string_view hrp, std::span<const uint8_t, 32> bytes)
{
    // 8 -> 5 bits with padding cannot fail.
    std::vector<uint8_t> values = *ConvertBits(bytes, 8, 5, /*pad=*/true);
    std::string out = Bech32Encode(hrp, values);
    base::Wipe(values);
    return out;
}

base::Status decode32(std::string_view text, std::string_view hrp, std::span<uint8_t, 32> out)
{
    auto decoded = Bech32Decode(text);
    if (!decoded) return base::Fail(decoded.error());
    base::WipeOnExit wipe_values{decoded->values};
    // Keeps a public key from being accepted where a secret one is expected, and the reverse.
    if (decoded->hrp != hrp) {
        return base::Fail(base::ErrorKind::Decode,
                          "nip19: expected prefix \"" + std::string{hrp} + "\", got \"" + decoded->hrp + "\"");
    }
    auto bytes = ConvertBits(decoded->values, 5, 8, /*pad=*/false);
    if (!bytes) return base::Fail(bytes.error());
    base::WipeOnExit wipe_bytes{*bytes};
    // The copy below writes as many bytes as were decoded, so the count must match out first.
    if (bytes->size() != out.size()) {
        return base::Fail(base::ErrorKind::Decode,
                          "nip19: expected 32 bytes in " + std::string{hrp} + ", got " + std::to_string(bytes->size()));
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
}

}  // namespace

std::string EncodeNsec(const SecretKey& sk) { return encode32("nsec", sk.bytes()); }

std::string EncodeNpub(std::span<const uint8_t, 32> pubkey) { return encode32("npub", pubkey); }

base::Result<std::string> EncodeNpub(std::string_view pubkey_hex)
{
    std::array<uint8_t, 32> pub{};
    if (auto ok = HexDecodeInto(pubkey_hex, pub); !ok) return base::Fail(ok.error());
    return EncodeNpub(pub);
}

base::Result<SecretKey> DecodeNsec(std::string_view text)
{
    std::array<uint8_t, 32> raw{};
    // The status is examined only after raw is wiped, so success and failure both pass the wipe.
    // When decoding fails raw is still all zeros, and the key built from it is discarded.
    auto ok = decode32(text, "nsec", raw);
    SecretKey sk{raw};
    base::Wipe(raw);
    if (!ok) return base::Fail(ok.error());
    return sk;
}

base::Result<std::array<uint8_t, 32>> DecodeNpub(std::string_view text)
{
    std::array<uint8_t, 32> pub{};
    if (auto ok = decode32(text, "npub", pub); !ok) return base::Fail(ok.error());
    return pub;
}

}  // namespace larkpost::nostr
