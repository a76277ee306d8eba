/*
 * Tests DecodeInvoice against three sources: published examples from a JSON file, invoices built
 * and signed here, and random ones written by a Node package. For the second group Encode() turns
 * Field and Signing values into a complete invoice, and those values can also ask for a wrong
 * length, prefix, signature form or recovery id. The results go through CheckCases() or a test's
 * own loop. Invoices are signed with TestKey() unless a Signing says otherwise, so the expected
 * payee is that key's public half.
 */
#include "client/cashu/bolt11.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "client/cashu/hash.h"
#include "internal/nostr/bech32.h"
#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using testing::Bytes;
using testing::LoadVectors;

// ---------------------------------------------------------------------------
// Published examples.

std::optional<uint64_t> OptionalMsat(const nlohmann::json& v)
{
    // A null in the vectors means the invoice names no amount, which is a different result from an
    // amount of 0.
    if (v.is_null()) return std::nullopt;
    return v.get<uint64_t>();
}

// Uses EXPECT throughout, so one wrong field does not hide the state of the others.
void ExpectInvoice(const Invoice& inv, const nlohmann::json& c)
{
    EXPECT_EQ(inv.Network, c["network"].get<std::string>());
    EXPECT_EQ(inv.AmountMsat, OptionalMsat(c["amount_msat"]));
    EXPECT_EQ(inv.Timestamp, c["timestamp"].get<int64_t>());
    EXPECT_EQ(inv.Expiry, c["expiry"].get<uint64_t>());
    EXPECT_EQ(inv.PaymentHash, c["payment_hash"].get<std::string>());
    EXPECT_EQ(inv.Description, c["description"].get<std::string>());
    EXPECT_EQ(inv.DescriptionHash, c["description_hash"].get<std::string>());
    EXPECT_EQ(inv.Payee, c["payee"].get<std::string>());
}

TEST(DecodeInvoice, PublishedExamples)
{
    const auto v = LoadVectors("bolt11.json");
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(v["valid"].empty());
    for (const auto& c : v["valid"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const std::string text = c["invoice"];
        auto inv = DecodeInvoice(text);
        ASSERT_TRUE(inv) << inv.error().message();
        ExpectInvoice(*inv, c);
        // The URI form of a QR code, in either case.
        for (const std::string prefix : {"lightning:", "LIGHTNING:", "Lightning:"}) {
            auto uri = DecodeInvoice(prefix + text);
            ASSERT_TRUE(uri) << prefix << ": " << uri.error().message();
            ExpectInvoice(*uri, c);
        }
    }
}

TEST(DecodeInvoice, PublishedInvalidExamplesByReason)
{
    const auto v = LoadVectors("bolt11.json");
    ASSERT_FALSE(v["invalid"].empty());
    for (const auto& c : v["invalid"]) {
        SCOPED_TRACE(c["reason"].get<std::string>());
        const std::string text = c["invoice"];
        auto inv = DecodeInvoice(text);
        ASSERT_FALSE(inv);
        const std::string msg = inv.error().message();
        EXPECT_EQ(inv.error().kind(), base::ErrorKind::Decode);
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        EXPECT_EQ(msg.rfind("bolt11: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c["expect"].get<std::string>()), std::string::npos) << msg;
        // Positions and letters at most: no run of the invoice's data.
        const size_t sep = text.rfind('1');
        // The data alphabet has no '1', so the last one in the text is the separator. The 16
        // characters after it serve as the probe; without a separator the probe is the start of
        // the text. It must not be empty, since an empty string is found in every message.
        const std::string data = text.substr(sep == std::string::npos ? 0 : sep + 1, 16);
        EXPECT_EQ(msg.find(data), std::string::npos) << msg;
    }
}

// ---------------------------------------------------------------------------
// Invoices of our own, signed with the published examples' key, to reach the
// rules the examples leave out.

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The default timestamp of Encode(). The expiry limits in TaggedFields are measured from it, so
// the two must stay the same.
constexpr int64_t kTimestamp = 1496314658;

// A letter's value is its index in the alphabet: 'q' is 0, 'p' is 1. The letter has to be one of
// the 32.
uint8_t Tag(char letter) { return static_cast<uint8_t>(kCharset.find(letter)); }

// Pads the last word with zero bits: 32 bytes are 256 bits and take 52 words, 33 bytes take 53,
// and 65 bytes fill 104 exactly.
std::vector<uint8_t> Words(const std::vector<uint8_t>& bytes) { return *nostr::ConvertBits(bytes, 8, 5, /*pad=*/true); }

// Big-endian 5-bit words of v, at least `min_words` of them.
std::vector<uint8_t> NumberWords(uint64_t v, size_t min_words = 1)
{
    std::vector<uint8_t> out;
    // Takes the lowest 5 bits each round and puts them in front: 86400 becomes 2, 20, 12, 0. With
    // the default minimum, 0 still yields one zero word instead of an empty field.
    while (v != 0 || out.size() < min_words) {
        out.insert(out.begin(), static_cast<uint8_t>(v & 31));
        v >>= 5;
    }
    return out;
}

// Holds 5-bit words, not bytes, so a test can give a field a length that no whole number of bytes
// produces, such as 51 words.
struct Field {
    char letter;
    std::vector<uint8_t> words;
    std::optional<size_t> length;  // the length written, when it must lie
};
// A Field with letter 0 puts its words in bare, without a header.

Field Bytes32(char letter, uint8_t fill) { return {letter, Words(std::vector<uint8_t>(32, fill)), std::nullopt}; }
Field Text(std::string_view s) { return {'d', Words(std::vector<uint8_t>(s.begin(), s.end())), std::nullopt}; }
// The payment hash most cases share; in hex it reads "ab" 32 times, which TaggedFields compares
// with.
Field Hash() { return Bytes32('p', 0xab); }

// Reads the examples' private key from the vector file. The key there has to be 32 bytes, because
// the copy below runs for the length of the decoded hex.
std::array<uint8_t, 32> TestKey()
{
    std::array<uint8_t, 32> key{};
    const auto b = Bytes(LoadVectors("bolt11.json")["priv_key"].get<std::string>());
    std::copy(b.begin(), b.end(), key.begin());
    return key;
}

std::string PublicHex(const std::array<uint8_t, 32>& sk)
{
    secp256k1_pubkey pk;
    // EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one. Encode() follows the same rule.
    EXPECT_TRUE(secp256k1_ec_pubkey_create(nostr::Secp(), &pk, sk.data()));
    std::array<uint8_t, 33> out;
    // In: the room in the buffer. Out: the bytes written, 33 for the compressed form, so the hex
    // has 66 characters.
    size_t len = out.size();
    secp256k1_ec_pubkey_serialize(nostr::Secp(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
    return nostr::HexEncode(out);
}

Field PayeeField(const std::string& hex) { return {'n', Words(Bytes(hex)), std::nullopt}; }

// How Encode() signs. A default one gives a valid signature; each of the optional settings changes
// one aspect of it and leaves the rest of the invoice well formed.
struct Signing {
    std::array<uint8_t, 32> key = TestKey();
    std::optional<std::string> signed_hrp;  // sign a different prefix than the one written
    bool high_s = false;                    // the signature's other, high-S form
    std::optional<int> recid;               // written in place of the true one
};

std::string Encode(const std::string& hrp, const std::vector<Field>& fields, const Signing& signing = {},
                   int64_t timestamp = kTimestamp)
{
    // The timestamp has a fixed width of 7 words, 35 bits, and must be padded to it, or the first
    // field would be read from the wrong place.
    std::vector<uint8_t> words = NumberWords(static_cast<uint64_t>(timestamp), 7);
    for (const auto& f : fields) {
        // The length written can differ from the number of words that follow, which is how a test
        // makes a field claim more than it has.
        const size_t len = f.length.value_or(f.words.size());
        if (f.letter == 0) {
            words.insert(words.end(), f.words.begin(), f.words.end());
            continue;
        }
        words.push_back(Tag(f.letter));
        // The length is a 10-bit number in two words, high half first: 52 is written as 1, 20.
        // That limits a field to 1023 words.
        words.push_back(static_cast<uint8_t>(len >> 5 & 31));
        words.push_back(static_cast<uint8_t>(len & 31));
        words.insert(words.end(), f.words.begin(), f.words.end());
    }
    // The signed digest covers the prefix's characters followed by the data words packed into
    // bytes, zero-padded at the end. The words must be complete at this point, and the signature
    // itself is appended only after hashing.
    const std::string signed_hrp = signing.signed_hrp.value_or(hrp);
    Sha256 h;
    h.Update(std::span{reinterpret_cast<const uint8_t*>(signed_hrp.data()), signed_hrp.size()});
    h.Update(*nostr::ConvertBits(words, 5, 8, /*pad=*/true));
    const Digest32 digest = h.Final();

    secp256k1_ecdsa_recoverable_signature rsig;
    // With no nonce function given, libsecp256k1 derives the nonce from the key and digest, so the
    // same input gives the same invoice on each run. It also produces the low-S form, which is why
    // the high_s branch below yields the high one.
    EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(nostr::Secp(), &rsig, digest.data(), signing.key.data(), nullptr,
                                                 nullptr));
    // Layout: 32 bytes of r, 32 bytes of s, then one byte for the recovery id.
    std::vector<uint8_t> sig(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(nostr::Secp(), sig.data(), &recid, &rsig);
    if (signing.high_s) {
        // s' = n - s signs the same message; R's y parity flips with it.
        std::array<uint8_t, 32> s;
        std::copy(sig.begin() + 32, sig.end() - 1, s.begin());
        // s is a scalar modulo the same group order as a private key, so the key negation computes
        // n - s. The copy above stops one byte short of the end to leave the recovery id out.
        EXPECT_TRUE(secp256k1_ec_seckey_negate(nostr::Secp(), s.data()));
        std::copy(s.begin(), s.end(), sig.begin() + 32);
        recid ^= 1;
    }
    // Set after the high-S step, so an explicit recid replaces the flipped value too.
    sig[64] = static_cast<uint8_t>(signing.recid.value_or(recid));
    const auto sig_words = Words(sig);
    words.insert(words.end(), sig_words.begin(), sig_words.end());
    // The checksum is computed over the prefix written, not the one signed. An invoice with a
    // different signed_hrp thus passes as bech32 and shows its fault only at the signature.
    return nostr::Bech32Encode(hrp, words);
}

struct Case {
    const char* name;
    std::string invoice;
    const char* error;  // a part of the message; nullptr: decodes
};

// Runs a table of invoices against the expected outcome; a message has to contain the case's text,
// not equal it.
void CheckCases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inv = DecodeInvoice(c.invoice);
        if (!c.error) {
            // The streamed part is evaluated only when the expectation fails, so the error is read
            // only where there is one.
            EXPECT_TRUE(inv) << inv.error().message();
            continue;
        }
        // ASSERT, since the lines below read the error. An invoice that decodes unexpectedly
        // therefore ends the table at that row.
        ASSERT_FALSE(inv);
        EXPECT_EQ(inv.error().kind(), base::ErrorKind::Decode);
        EXPECT_EQ(inv.error().message().rfind("bolt11: ", 0), 0u);
        EXPECT_NE(inv.error().message().find(c.error), std::string::npos) << inv.error().message();
    }
}

TEST(DecodeInvoice, Amounts)
{
    struct AmountCase {
        std::string amount;            // between "lnbc" and "1"
        std::optional<uint64_t> msat;  // when it decodes
        std::optional<uint64_t> sats;  // AmountSats of it
        const char* error = nullptr;
    };
    // 21 million BTC at 100,000,000,000 msat each. A unit of m is 100,000,000 msat, u is 100,000,
    // n is 100, and ten p make 1. So a p amount has to be a multiple of ten: "15p" would be 1.5
    // msat.
    const uint64_t max_msat = 2'100'000'000'000'000'000;
    const std::vector<AmountCase> cases = {
        {"", std::nullopt, std::nullopt},
        {"1", 100'000'000'000, 100'000'000},
        {"21000000", max_msat, max_msat / 1000},
        {"21000000000m", max_msat, max_msat / 1000},
        {"3m", 300'000'000, 300'000},
        {"7u", 700'000, 700},
        {"1n", 100, 1},  // 0.1 sat asks for a whole one
        {"10p", 1, 1},
        {"10010p", 1001, 2},  // 1.001 sats round up
        {"10000p", 1000, 1},
        {"21000001", {}, {}, "above 21 million BTC"},
        {"21000000001m", {}, {}, "above 21 million BTC"},
        {"184467440737095516", {}, {}, "above 21 million BTC"},  // overflows only when scaled
        {"21000000000000000000p", max_msat, max_msat / 1000},    // more pico-BTC than 64 bits hold
        {"21000000000000000010p", {}, {}, "above 21 million BTC"},
        {"184467440737095516160p", {}, {}, "too large"},  // 2^64 msat
        {"99999999999999999999999", {}, {}, "too large"},
        {"0", {}, {}, "leading zero"},
        {"0m", {}, {}, "leading zero"},
        {"01u", {}, {}, "leading zero"},
        {"15p", {}, {}, "below a millisatoshi"},
        {"1k", {}, {}, "invalid amount multiplier"},
        {"1mm", {}, {}, "invalid amount"},
        {"1m1", {}, {}, "invalid amount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("amount '" + c.amount + "'");
        // Encoding adds the separator after the amount, and the last '1' of the text is the one
        // that counts. The digits in "1m1" therefore stay in the prefix and reach the amount
        // parser.
        auto inv = DecodeInvoice(Encode("lnbc" + c.amount, {Hash()}));
        if (c.error) {
            ASSERT_FALSE(inv);
            EXPECT_NE(inv.error().message().find(c.error), std::string::npos) << inv.error().message();
            continue;
        }
        ASSERT_TRUE(inv) << inv.error().message();
        EXPECT_EQ(inv->Network, "bc");
        // Compares optionals, so the row without an amount needs an empty result, not 0.
        EXPECT_EQ(inv->AmountMsat, c.msat);
        EXPECT_EQ(AmountSats(*inv), c.sats);
    }
}

TEST(DecodeInvoice, Prefixes)
{
    // "prefix twice" pins that the URI scheme comes off once: what is left still begins with
    // "lightning:" and is no bech32 text.
    CheckCases({
        {"regtest", Encode("lnbcrt10u", {Hash()}), nullptr},
        {"signet", Encode("lntbs10u", {Hash()}), nullptr},
        {"not ln", Encode("bc10u", {Hash()}), "not a Lightning invoice"},
        {"no network", Encode("ln10u", {Hash()}), "no network"},
        {"prefix twice", "lightning:lightning:" + Encode("lnbc10u", {Hash()}), "bech32"},
    });
    // "bcrt" begins with "bc". Taking the shorter name would leave "rt10u" as the amount, so both
    // parts are checked here; 10u is 10 * 100,000 msat.
    auto inv = DecodeInvoice(Encode("lnbcrt10u", {Hash()}));
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->Network, "bcrt");
    EXPECT_EQ(inv->AmountMsat, 1'000'000u);
}

TEST(DecodeInvoice, TaggedFields)
{
    // A 32-byte hash takes 52 words. One word fewer or more must make the field be skipped, not
    // cut or padded into a hash.
    const Field short_hash{'p', std::vector<uint8_t>(51, 7), std::nullopt};
    const Field long_hash{'p', std::vector<uint8_t>(53, 7), std::nullopt};
    const Field unknown{'v', {1, 2, 3}, std::nullopt};
    // 65 bits: 13 words with the top one non-zero.
    const Field huge_expiry{'x', std::vector<uint8_t>(13, 31), std::nullopt};
    // The limit is on timestamp plus expiry, not on the expiry alone: INT64_MAX - kTimestamp lands
    // exactly on the largest signed value, and one second more is refused.
    const uint64_t int64_max = std::numeric_limits<int64_t>::max();
    const Field max_expiry{'x', NumberWords(int64_max - kTimestamp), std::nullopt};
    const Field past_max_expiry{'x', NumberWords(int64_max - kTimestamp + 1), std::nullopt};
    // Claims 200 words where 2 of its own and the 104 of the signature follow.
    const Field runs_past{'v', {1, 2}, /*length=*/std::optional<size_t>{200}};
    // The byte 0xff occurs nowhere in UTF-8.
    const Field bad_utf8{'d', Words({'a', 0xff, 'b'}), std::nullopt};
    // These bytes have the shape of a three-byte sequence but encode U+D800, a surrogate, which
    // UTF-8 excludes.
    const Field surrogate{'d', Words({0xed, 0xa0, 0x80}), std::nullopt};
    // Feature bits count from the lowest bit of the last word, so NumberWords writes them
    // directly: bit 10 is the words 1, 0, 0. An unknown even bit is a requirement and fails the
    // invoice; an unknown odd one is optional and passes.
    CheckCases({
        {"no payment hash", Encode("lnbc1m", {Text("x")}), "no payment hash"},
        {"two payment hashes", Encode("lnbc1m", {Hash(), Bytes32('p', 1)}), "more than one p field"},
        {"only a hash of another length", Encode("lnbc1m", {short_hash, long_hash}), "no payment hash"},
        {"two descriptions", Encode("lnbc1m", {Hash(), Text("a"), Text("b")}), "more than one d field"},
        {"two description hashes", Encode("lnbc1m", {Hash(), Bytes32('h', 1), Bytes32('h', 2)}),
         "more than one h field"},
        {"two expiries", Encode("lnbc1m", {Hash(), {'x', {1}, std::nullopt}, {'x', {2}, std::nullopt}}),
         "more than one x field"},
        {"invalid UTF-8 description", Encode("lnbc1m", {Hash(), bad_utf8}), "not valid UTF-8"},
        {"encoded surrogate", Encode("lnbc1m", {Hash(), surrogate}), "not valid UTF-8"},
        {"expiry beyond 64 bits", Encode("lnbc1m", {Hash(), huge_expiry}), "expiry too large"},
        {"expiry up to INT64_MAX", Encode("lnbc1m", {Hash(), max_expiry}), nullptr},
        {"expiry past INT64_MAX", Encode("lnbc1m", {Hash(), past_max_expiry}), "expiry too large"},
        {"field runs into the signature", Encode("lnbc1m", {Hash(), runs_past}), "runs past the signature"},
        {"known even feature 14, odd 9", Encode("lnbc1m", {Hash(), {'9', NumberWords((1u << 14) | (1u << 9)), {}}}),
         nullptr},
        {"unknown even feature 10", Encode("lnbc1m", {Hash(), {'9', NumberWords(1u << 10), {}}}),
         "unknown required feature bit 10"},
        {"odd feature 101", Encode("lnbc1m", [] {
             // Built by hand because NumberWords stops at 64 bits. The first of 21 words holds
             // bits 100 to 104, so the value 2 there is bit 101.
             std::vector<uint8_t> w(21, 0);
             w[0] = 2;  // bit 101 of a 105-bit vector
             return std::vector<Field>{Hash(), {'9', w, {}}};
         }()),
         nullptr},
    });

    // Skipped fields leave the kept ones as they were.
    auto inv = DecodeInvoice(Encode("lnbc1m", {short_hash, unknown, Hash(), long_hash, Text("caf\xc3\xa9"), {'x', NumberWords(86400), {}}, Bytes32('h', 0x11)}));
    ASSERT_TRUE(inv) << inv.error().message();
    std::string abab;
    for (int i = 0; i < 32; ++i) abab += "ab";
    EXPECT_EQ(inv->PaymentHash, abab);
    EXPECT_EQ(inv->Description, "caf\xc3\xa9");
    EXPECT_EQ(inv->Expiry, 86400u);
    // The h field was filled with the byte 0x11, so its hex is 64 ones.
    EXPECT_EQ(inv->DescriptionHash, std::string(64, '1'));

    auto bounded = DecodeInvoice(Encode("lnbc1m", {Hash(), max_expiry}));
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->Expiry, int64_max - kTimestamp);
}

TEST(DecodeInvoice, Signature)
{
    const auto key = TestKey();
    const std::string payee = PublicHex(key);
    std::array<uint8_t, 32> other_key = key;
    // One flipped bit gives a different key pair; PublicHex() reports it if the result is not a
    // valid private key.
    other_key[31] ^= 1;
    const std::string other = PublicHex(other_key);
    // 0x05 is no SEC 1 prefix.
    const std::string not_a_point = "05" + payee.substr(2);

    // With neither payee nor error set, a row expects an invoice that decodes but names some other
    // key.
    struct SigCase {
        const char* name;
        std::string invoice;
        std::optional<std::string> payee;  // expected, when it decodes
        const char* error = nullptr;
    };
    // Two library rules lie behind these rows. libsecp256k1's plain verification accepts low-S
    // signatures only, so a decoder relying on it has to normalise s first. Its parser for
    // recoverable signatures takes ids 0 to 3 and by default aborts the process on others, so 4
    // and 255 must be turned into an error before they get there.
    const std::vector<SigCase> cases = {
        {"recovered", Encode("lnbc1m", {Hash()}), payee},
        {"named, and it signed", Encode("lnbc1m", {Hash(), PayeeField(payee)}), payee},
        {"named, another key signed", Encode("lnbc1m", {Hash(), PayeeField(other)}), {}, "bad signature"},
        {"named, not a point", Encode("lnbc1m", {Hash(), PayeeField(not_a_point)}), {}, "bad payee key"},
        {"high S, named", Encode("lnbc1m", {Hash(), PayeeField(payee)}, {.high_s = true}), payee},
        {"high S, recovered", Encode("lnbc1m", {Hash()}, {.high_s = true}), payee},
        {"recovery id 4", Encode("lnbc1m", {Hash()}, {.recid = 4}), {}, "bad signature"},
        {"recovery id 255", Encode("lnbc1m", {Hash()}, {.recid = 255}), {}, "bad signature"},
        // Another amount than the one signed: with n named, refused ...
        {"named, amount changed", Encode("lnbc1m", {Hash(), PayeeField(payee)}, {.signed_hrp = "lnbc2m"}), {}, "bad signature"},
        // ... and without, the key recovered is no longer the payee's.
        {"recovered, amount changed", Encode("lnbc1m", {Hash()}, {.signed_hrp = "lnbc2m"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inv = DecodeInvoice(c.invoice);
        if (c.error) {
            ASSERT_FALSE(inv);
            // Compares the whole message, unlike CheckCases(), so signature errors carry no
            // further detail.
            EXPECT_EQ(inv.error().message(), std::string{"bolt11: "} + c.error);
            continue;
        }
        ASSERT_TRUE(inv) << inv.error().message();
        if (c.payee) {
            EXPECT_EQ(inv->Payee, *c.payee);
        } else {
            // A changed prefix changes the digest, and recovery then yields a valid but unrelated
            // key. Nothing in such an invoice contradicts it, so the decoder has to accept it.
            EXPECT_NE(inv->Payee, payee);
            EXPECT_EQ(inv->Payee.size(), 66u);
        }
    }
}

// Unknown fields that bring an invoice to `length` characters.
std::vector<Field> Filler(size_t words)
{
    // One word is one character of the text. The count must be 0 or at least 3, the size of an
    // empty field.
    std::vector<Field> out;
    while (words > 0) {
        // Each field costs 3 words of header; leave at least 3 for the next.
        size_t take = std::min<size_t>(words, 3 + 1023);
        // A remainder of 1 or 2 could not hold a header, so this field gives up 3 words. With 1028
        // to fill, 1026 would leave 2; taking 1023 leaves 5, a field with 2 words of data.
        if (words - take != 0 && words - take < 3) take -= 3;
        out.push_back({'v', std::vector<uint8_t>(take - 3, 0), std::nullopt});
        words -= take;
    }
    return out;
}

TEST(DecodeInvoice, LengthLimit)
{
    const std::string base = Encode("lnbc1m", {Hash()});
    // Ensures Filler() gets more than the 3 words that its smallest field needs.
    ASSERT_LT(base.size() + 3, kMaxInvoiceLength);
    auto fields = Filler(kMaxInvoiceLength - base.size());
    // The base length already counts this field, so the filler makes up only the difference.
    fields.insert(fields.begin(), Hash());
    const std::string longest = Encode("lnbc1m", fields);
    ASSERT_EQ(longest.size(), kMaxInvoiceLength);

    auto inv = DecodeInvoice(longest);
    ASSERT_TRUE(inv) << inv.error().message();
    EXPECT_EQ(inv->Payee, PublicHex(TestKey()));
    // The URI scheme does not count towards the limit.
    EXPECT_TRUE(DecodeInvoice("lightning:" + longest));

    // An empty field is 3 characters of header, hence 7092 against the limit of 7089.
    fields.push_back({'v', {}, std::nullopt});
    auto longer = DecodeInvoice(Encode("lnbc1m", fields));
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message(), "bolt11: invoice too long: 7092 characters, at most 7089");
    // A megabyte without a separator is no bech32 either; expecting "too long" holds the decoder
    // to checking the length first.
    auto garbage = DecodeInvoice(std::string(1 << 20, 'q'));
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().message().find("too long"), std::string::npos);
}

TEST(DecodeInvoice, MalformedText)
{
    const std::string good = Encode("lnbc1m", {Hash()});
    // The timestamp and signature take 7 + 104 = 111 words, so 110 is one short. The last row ends
    // the fields with 2 of the 3 words of a header, written bare through letter 0.
    CheckCases({
        {"empty", "", "bech32"},
        {"only the prefix", "lightning:", "bech32"},
        {"leading space", " " + good, "bech32"},
        {"no data after the separator", "lnbc1", "bech32"},
        {"too short for a timestamp and signature", nostr::Bech32Encode("lnbc", std::vector<uint8_t>(110, 0)),
         "invoice too short"},
        {"truncated field header", Encode("lnbc1m", {Hash(), {0, {Tag('v'), 0}, {}}}), "truncated tagged field"},
    });
}

// Invoices written and signed by an independent library (the bolt11 package,
// in Node) for fields drawn at random here: each must decode to what was
// drawn, with the payee the drawing key's.
TEST(DecodeInvoice, CrossCheckWithNodeBolt11)
{
    const std::string src = LARKPOST_SOURCE_DIR;
    // A missing tool or package skips the test; a script that fails, further down, is an error.
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(src + "/node_modules/bolt11/package.json")) {
        GTEST_SKIP() << "the bolt11 package is not installed under " << src << "/node_modules";
    }
    const auto u64 = [] {
        uint64_t v = 0;
        for (uint8_t b : testing::RandomBytes(8)) v = v << 8 | b;
        return v;
    };
    static const char* kNetworks[] = {"bc", "tb", "bcrt", "tbs"};
    static const char* kWords[] = {"coffee", "ナンセンス", "1杯", "\"quoted\"", "caf\xc3\xa9", "<b>", " "};
    const uint64_t max_msat = 2'100'000'000'000'000'000;
    nlohmann::json cases = nlohmann::json::array();
    std::vector<std::string> payees;
    for (int i = 0; i < 200; ++i) {
        nlohmann::json c;
        c["network"] = kNetworks[u64() % 4];
        // Covers no amount, fractions of a satoshi, whole satoshis and the full range. Amounts
        // travel as strings because a JavaScript number is exact only up to 2^53, far below
        // max_msat.
        switch (u64() % 4) {
        case 0: break;  // no amount
        case 1: c["amount_msat"] = std::to_string(1 + u64() % 999); break;
        case 2: c["amount_msat"] = std::to_string((1 + u64() % 1'000'000) * 1000); break;
        default: c["amount_msat"] = std::to_string(1 + u64() % max_msat); break;
        }
        // Below 2^35, the most that the 7 words of a timestamp hold.
        c["timestamp"] = u64() % (uint64_t{1} << 35);
        c["expiry"] = u64() % (uint64_t{1} << 31);
        c["payment_hash"] = nostr::HexEncode(testing::RandomBytes(32));
        std::string description;
        // Joins 0 to 11 pieces, so an empty description and multi-byte text both occur.
        for (uint64_t n = u64() % 12; n > 0; --n) description += kWords[u64() % 7];
        c["description"] = description;
        c["description_hash"] = u64() % 3 == 0 ? nostr::HexEncode(testing::RandomBytes(32)) : "";
        const auto key = testing::RandomScalarBytes();
        std::array<uint8_t, 32> sk;
        std::copy(key.begin(), key.end(), sk.begin());
        c["key"] = nostr::HexEncode(key);
        payees.push_back(PublicHex(sk));
        // About half the invoices name the payee and the others leave it to recovery; the expected
        // key is kept in payees for both.
        if (u64() % 2) c["payee"] = payees.back();
        c["upper"] = u64() % 4 == 0;
        cases.push_back(c);
    }
    // mkdtemp() writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char dir_template[] = "/tmp/bolt11-crosscheck-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string in = std::string{dir} + "/cases.json";
    const std::string out = std::string{dir} + "/invoices.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Node starts.
    std::ofstream{in} << cases.dump();
    const std::string cmd = "node '" + src + "/tests/client/cashu/bolt11_crosscheck.mjs' '" + in + "' '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto invoices = nlohmann::json::parse(std::ifstream{out});
    // Comes after the parse, which needs the file. A failed ASSERT above leaves the directory and
    // its cases behind.
    std::filesystem::remove_all(dir);
    // Invoices and cases are matched by index, so the script must answer each case, in order.
    ASSERT_EQ(invoices.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The cases differ from run to run, so a failure prints the invoice itself for replay.
        SCOPED_TRACE(invoices[i].get<std::string>());
        auto inv = DecodeInvoice(invoices[i].get<std::string>());
        ASSERT_TRUE(inv) << inv.error().message();
        EXPECT_EQ(inv->Network, c["network"].get<std::string>());
        if (c.contains("amount_msat")) {
            EXPECT_EQ(inv->AmountMsat, std::stoull(c["amount_msat"].get<std::string>()));
        } else {
            EXPECT_EQ(inv->AmountMsat, std::nullopt);
        }
        EXPECT_EQ(inv->Timestamp, c["timestamp"].get<int64_t>());
        EXPECT_EQ(inv->Expiry, c["expiry"].get<uint64_t>());
        EXPECT_EQ(inv->PaymentHash, c["payment_hash"].get<std::string>());
        const std::string dh = c["description_hash"];
        EXPECT_EQ(inv->DescriptionHash, dh);
        // An invoice with a description hash is expected to carry no description text, even though
        // one was drawn.
        EXPECT_EQ(inv->Description, dh.empty() ? c["description"].get<std::string>() : "");
        EXPECT_EQ(inv->Payee, payees[i]);
    }
}

}  // namespace
}  // namespace larkpost::cashu
