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
    // v < 2^256 < 2n (n is just below 2^256), so v mod n is v when v < n and
    // v - n otherwise: one comparison and at most one subtraction. Doing it
    // on the bytes avoids a BIGNUM allocation per derived output; the result
    // is checked against OpenSSL's BN_nnmod in the tests.
    const std::array<uint8_t, 32>& n = curveOrder();
    bool below = false;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != n[i]) {
            below = v[i] < n[i];
            break;
        }
    }
    if (below) return v;
    std::array<uint8_t, 32> out{};
    int borrow = 0;
    for (size_t i = v.size(); i-- > 0;) {
        int d = int{v[i]} - int{n[i]} - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = static_cast<uint8_t>(d + (borrow << 8));
    }
    return out;
}

}  // namespace larkpost::cashu
