#include "client/cashu/curve.h"

#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace larkpost::cashu {

const std::array<uint8_t, 32>& curveOrder()
{
    static const std::array<uint8_t, 32> n = [] {
        std::array<uint8_t, 32> out{};
        EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
        // Without the curve's parameters nothing in this module can be right;
        // this is a broken installation, not bad input.
        if (group == nullptr) std::abort();
        const BIGNUM* order = EC_GROUP_get0_order(group);
        if (order == nullptr || BN_bn2binpad(order, out.data(), static_cast<int>(out.size())) != 32) {
            std::abort();
        }
        EC_GROUP_free(group);
        return out;
    }();
    return n;
}

std::array<uint8_t, 32> reduceModN(const std::array<uint8_t, 32>& v)
{
    // v < 2^256 < 2n (n is just below 2^256), so v mod n is v - n when that
    // subtraction does not borrow, and v otherwise: one 256-bit subtraction
    // and a choice. The subtraction always runs and the choice is a mask, so
    // the time taken says nothing about the blinding factor. Done on the
    // bytes to spare a BIGNUM allocation per derived output; the tests hold
    // it against OpenSSL's BN_nnmod.
    const std::array<uint8_t, 32>& n = curveOrder();
    std::array<uint8_t, 32> diff{};
    unsigned borrow = 0;
    for (size_t i = v.size(); i-- > 0;) {
        const unsigned d = unsigned{v[i]} - unsigned{n[i]} - borrow;
        diff[i] = static_cast<uint8_t>(d);
        borrow = (d >> 8) & 1;
    }
    // borrow == 1: v < n, keep v; borrow == 0: take v - n.
    const auto keep_v = static_cast<uint8_t>(0u - borrow);
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = static_cast<uint8_t>((v[i] & keep_v) | (diff[i] & ~keep_v));
    }
    return out;
}

}  // namespace larkpost::cashu
