#include "client/cashu/curve.h"

#include <cstddef>

namespace larkpost::cashu {

const std::array<uint8_t, 32>& curveOrder()
{
    // SEC 2, section 2.4.1. The tests hold it against OpenSSL's curve
    // parameters and against libsecp256k1's own bound on secret keys.
    static constexpr std::array<uint8_t, 32> kN = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
        0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41,
    };
    return kN;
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
