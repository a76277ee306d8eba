/*
 * Serialises events, hashes them into ids, and signs and verifies those ids. The same helpers
 * write strings and tags in two escaping styles, one for the text that is hashed and one for the
 * JSON that is sent. Signing settles the public key first, because it is part of the hashed text,
 * then signs the digest and stores id and signature. Verification recomputes the id from the
 * event's fields, so a change to the content or tags after signing makes it fail.
 */
#include "internal/nostr/event.h"

#include <array>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium/crypto_hash_sha256.h>

#include "internal/base/random.h"
#include "internal/base/utf8.h"
#include "internal/base/wipe.h"
#include "internal/nostr/hex.h"

namespace larkpost::nostr {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char c)
{
    out += "\\u00";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
}

// Canonical text is hashed, Wire text is sent. They may spell a character differently, but both
// parse to the same string, so a receiver that parses the JSON and serialises it canonically
// arrives at the same id.
enum class Style { Canonical,
                   Wire };

// Appends s as a quoted JSON string, one UTF-8 sequence at a time. Each branch must advance i
// itself, since the loop header does not.
void appendString(std::string& out, std::string_view s, Style style)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const base::Utf8Step step = base::Utf8At(s, i);
        if (!step.valid) {
            // One replacement per offending byte, as Go's encoder writes it.
            // Both forms apply the same rule, so the id always matches the
            // JSON that is sent.
            out += style == Style::Wire ? "\\ufffd" : "\xef\xbf\xbd";
            ++i;
            continue;
        }
        if (step.len > 1) {
            const char32_t cp = base::Utf8CodePoint(s, i, step.len);
            if (style == Style::Wire && (cp == 0x2028 || cp == 0x2029)) {
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            } else {
                out.append(s.substr(i, step.len));
            }
            i += step.len;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
            if (style == Style::Canonical) out += "\\b";
            else appendU00(out, c);
            break;
        case '\f':
            if (style == Style::Canonical) out += "\\f";
            else appendU00(out, c);
            break;
        case '<':
        case '>':
        case '&':
            if (style == Style::Wire) appendU00(out, c);
            else out += static_cast<char>(c);
            break;
        default:
            // DEL (0x7f) is not below 0x20 and passes verbatim in both styles.
            if (c < 0x20) appendU00(out, c);
            else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Writes nested arrays and keeps the order of tags and of their items, on which the id depends.
// Empty lists stay visible: {{"t","x"},{}} gives [["t","x"],[]].
void appendTags(std::string& out, const std::vector<std::vector<std::string>>& tags, Style style)
{
    out += '[';
    for (size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (size_t j = 0; j < tags[i].size(); ++j) {
            if (j) out += ',';
            appendString(out, tags[i][j], style);
        }
        out += ']';
    }
    out += ']';
}

// Returns the raw digest, so that Sign can both sign it and store its hex form after hashing only
// once.
std::array<uint8_t, 32> idDigest(const Event& ev)
{
    const std::string ser = SerializeForID(ev);
    std::array<uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(ser.data()), ser.size());
    return digest;
}

}  // namespace

// Leaves out id and sig, so it can run before either is set. Changing the order or spacing of the
// fields would change every id.
std::string SerializeForID(const Event& ev)
{
    std::string out;
    // A starting size, not a limit; long tags make the string grow.
    out.reserve(128 + ev.content.size());
    out += "[0,";
    appendString(out, ev.pubkey, Style::Canonical);
    out += ',';
    out += std::to_string(ev.created_at);
    out += ',';
    out += std::to_string(ev.kind);
    out += ',';
    appendTags(out, ev.tags, Style::Canonical);
    out += ',';
    appendString(out, ev.content, Style::Canonical);
    out += ']';
    return out;
}

std::string ComputeID(const Event& ev) { return HexEncode(idDigest(ev)); }

// Id and sig are written only after signing has succeeded. A failure in between can still leave an
// empty pubkey filled in.
base::Status Sign(Event& ev, const SecretKey& sk)
{
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(Secp(), &keypair, sk.bytes().data()) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "invalid secret key: not a valid secp256k1 scalar");
    }
    // From here on the keypair, which contains the secret, is wiped on every return, error returns
    // included.
    base::WipeOnExit wipe_keypair{keypair};

    secp256k1_xonly_pubkey xonly;
    std::array<uint8_t, 32> pub{};
    if (secp256k1_keypair_xonly_pub(Secp(), &xonly, nullptr, &keypair) != 1 ||
        secp256k1_xonly_pubkey_serialize(Secp(), pub.data(), &xonly) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "deriving the public key failed");
    }
    const std::string pub_hex = HexEncode(pub);
    // The comparison is textual, so the signer's own key in upper-case hex is refused as well.
    // This has to be settled before hashing, because the pubkey is part of the serialisation.
    if (ev.pubkey.empty()) {
        ev.pubkey = pub_hex;
    } else if (ev.pubkey != pub_hex) {
        return base::Fail(base::ErrorKind::Invalid, "event pubkey " + ev.pubkey + " does not belong to the signing key");
    }

    // Signing site: the digest is always the id of the event serialized
    // here, never one a caller passes in (see auth::SignedHeader).
    const std::array<uint8_t, 32> id = idDigest(ev);
    // BIP-340 auxiliary randomness only hardens against side channels; should
    // the random source fail, signing without it is still sound.
    std::array<uint8_t, 32> aux{};
    const bool have_aux = base::RandomBytes(aux).has_value();
    std::array<uint8_t, 64> sig{};
    if (secp256k1_schnorrsig_sign32(Secp(), sig.data(), id.data(), &keypair, have_aux ? aux.data() : nullptr) != 1) {
        return base::Fail(base::ErrorKind::Crypto, "schnorr signing failed");
    }
    ev.id = HexEncode(id);
    ev.sig = HexEncode(sig);
    return {};
}

// Malformed fields give false, just as a wrong signature does. The sizes of the arrays enforce the
// lengths: 64 hex digits for pubkey and id, 128 for sig.
bool Verify(const Event& ev)
{
    std::array<uint8_t, 32> pub{};
    std::array<uint8_t, 32> id{};
    std::array<uint8_t, 64> sig{};
    if (!HexDecodeInto(ev.pubkey, pub) || !HexDecodeInto(ev.sig, sig)) return false;
    // Compared as text: an id is valid only in its canonical lower-case form.
    if (ComputeID(ev) != ev.id || !HexDecodeInto(ev.id, id)) return false;
    secp256k1_xonly_pubkey xonly;
    // Fails when the 32 bytes are not the x-coordinate of a point on the curve.
    if (secp256k1_xonly_pubkey_parse(Secp(), &xonly, pub.data()) != 1) return false;
    return secp256k1_schnorrsig_verify(Secp(), sig.data(), id.data(), id.size(), &xonly) == 1;
}

// Writes the fields as they stand and checks nothing; an unsigned event comes out with empty "id"
// and "sig" strings.
std::string ToJSON(const Event& ev)
{
    std::string out;
    out.reserve(256 + ev.content.size());
    out += "{\"kind\":";
    out += std::to_string(ev.kind);
    out += ",\"id\":";
    appendString(out, ev.id, Style::Wire);
    out += ",\"pubkey\":";
    appendString(out, ev.pubkey, Style::Wire);
    out += ",\"created_at\":";
    out += std::to_string(ev.created_at);
    out += ",\"tags\":";
    appendTags(out, ev.tags, Style::Wire);
    out += ",\"content\":";
    appendString(out, ev.content, Style::Wire);
    out += ",\"sig\":";
    appendString(out, ev.sig, Style::Wire);
    out += '}';
    return out;
}

}  // namespace larkpost::nostr
