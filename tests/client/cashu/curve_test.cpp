/*
 * Compares the constant curveOrder and the reduction reduceModN with what OpenSSL and libsecp256k1
 * say. The order is checked first, because the OpenSSL reference for the reduction takes its
 * modulus from the same constant: a wrong order would make both sides agree on wrong results.
 */
#include "client/cashu/curve.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>

#include "internal/nostr/hex.h"
#include "internal/nostr/keys.h"
#include "tests/client/cashu/testkit.h"

namespace larkpost::cashu {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

Bytes32 FromHex(const std::string& hex)
{
    Bytes32 out{};
    EXPECT_TRUE(nostr::HexDecodeInto(hex, out));
    return out;
}

// The reference: OpenSSL's BN_nnmod.
Bytes32 ReferenceMod(const Bytes32& v)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* a = BN_bin2bn(v.data(), 32, nullptr);
    BIGNUM* n = BN_bin2bn(curveOrder().data(), 32, nullptr);
    BIGNUM* r = BN_new();
    EXPECT_EQ(BN_nnmod(r, a, n, ctx), 1);
    Bytes32 out{};
    // The padded variant writes leading zeros up to 32 bytes. For n mod n = 0 the plain BN_bn2bin
    // would write no bytes at all.
    EXPECT_EQ(BN_bn2binpad(r, out.data(), 32), 32);
    BN_free(r);
    BN_free(n);
    BN_free(a);
    BN_CTX_free(ctx);
    return out;
}

// The typed-in order against two other sources: OpenSSL's curve parameters,
// and libsecp256k1, which takes n - 1 as a secret key and refuses n.
TEST(CurveOrder, IsTheSecp256k1GroupOrder)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    ASSERT_NE(group, nullptr);
    Bytes32 openssl_n{};
    // The order is borrowed from the group, so it must be copied out before EC_GROUP_free.
    EXPECT_EQ(BN_bn2binpad(EC_GROUP_get0_order(group), openssl_n.data(), 32), 32);
    EC_GROUP_free(group);
    EXPECT_EQ(nostr::HexEncode(curveOrder()), nostr::HexEncode(openssl_n));

    Bytes32 below = curveOrder();
    // The last byte goes from 0x41 to 0x40, so no borrow into the next byte is needed.
    below[31] -= 1;
    EXPECT_EQ(secp256k1_ec_seckey_verify(nostr::Secp(), below.data()), 1);
    EXPECT_EQ(secp256k1_ec_seckey_verify(nostr::Secp(), curveOrder().data()), 0);
}

TEST(ReduceModN, MatchesBignumOnEdgesAndRandomValues)
{
    // Since 2n is above 2^256, subtracting n once is enough for any 32-byte value. In the borrow
    // row, ...4200 - ...4141 leaves 0xbf: 00 - 41 borrows from the 42 before it.
    std::vector<Bytes32> values = {
        FromHex(std::string(64, '0')),
        FromHex(std::string(63, '0') + "1"),
        FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"),  // n - 1
        FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"),  // n
        FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142"),  // n + 1
        FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364200"),  // borrow chain
        FromHex("fffffffffffffffffffffffffffffffeffffffffffffffffffffffffffffffff"),
        FromHex("ffffffffffffffffffffffffffffffff00000000000000000000000000000000"),
        FromHex(std::string(64, 'f')),
        FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364040"),  // just below n
    };
    for (int i = 0; i < 2000; ++i) {
        auto b = testing::RandomBytes(32);
        Bytes32 v{};
        std::copy(b.begin(), b.end(), v.begin());
        // Half of them forced into [n, 2^256) where the subtraction happens.
        if (i % 2 == 0) std::fill(v.begin(), v.begin() + 16, 0xff);
        values.push_back(v);
    }
    for (const auto& v : values) {
        SCOPED_TRACE(nostr::HexEncode(v));
        EXPECT_EQ(nostr::HexEncode(reduceModN(v)), nostr::HexEncode(ReferenceMod(v)));
    }
}

}  // namespace
}  // namespace larkpost::cashu
