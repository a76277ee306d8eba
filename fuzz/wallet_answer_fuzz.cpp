// What the wallet reads from outside: mint answers (melt quotes, keys,
// keyset listings), the Lightning-address service's quote records, and its
// own file, which anyone with access to the disk may have edited. Each must
// decode or fail cleanly, and a wallet state, once written, must read back
// and write again to the same text. (The first write may differ from the
// input: invalid UTF-8 becomes U+FFFD, which can make two keys one.)
// Signatures and melt change read from the input are unblinded against
// fixed outputs: whatever passes the checks is never worth more than the
// outputs asked for, or the change more than its cap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <secp256k1.h>

#include "client/cashu/crypto.h"
#include "client/cashu/records.h"
#include "client/cashu/wallet/wallet.h"
#include "client/cashu/zapdock.h"
#include "internal/json/json.h"
#include "internal/nostr/keys.h"

using namespace larkpost;

namespace {

struct Fixture {
    cashu::KeysetKeys keys;
    std::vector<cashu::wallet::PendingOutput> outs;   // 1, 2, 4, 8
    std::vector<cashu::wallet::PendingOutput> blank;  // two of amount 0
};

// A keyset of amounts 1 .. 2^20 with private keys 1 .. 21: the fuzzer may
// name any of these amounts and still find a key.
const Fixture& fixture()
{
    static const Fixture f = [] {
        Fixture x;
        x.keys.ID = "01" + std::string(64, '0');
        x.keys.Unit = "sat";
        std::array<uint8_t, 32> k{};
        for (int b = 0; b <= 20; ++b) {
            k[31] = static_cast<uint8_t>(b + 1);
            secp256k1_pubkey pub;
            if (secp256k1_ec_pubkey_create(nostr::Secp(), &pub, k.data()) != 1) std::abort();
            x.keys.Keys[std::to_string(uint64_t{1} << b)] = cashu::Point{pub}.Hex();
        }
        int n = 0;
        auto make = [&](uint64_t amount) {
            k[31] = static_cast<uint8_t>(100 + n);
            auto r = cashu::Scalar::FromBytes(k);
            if (!r) std::abort();
            const std::string secret = std::string(63, 'a') + static_cast<char>('0' + n++);
            auto B = cashu::Blind(secret, *r);
            if (!B) std::abort();
            return cashu::wallet::PendingOutput{{amount, x.keys.ID, B->Hex()}, secret, *r};
        };
        for (uint64_t a : {1, 2, 4, 8}) x.outs.push_back(make(a));
        for (int i = 0; i < 2; ++i) x.blank.push_back(make(0));
        return x;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto mq = json::Decode<cashu::MeltQuote>(text)) {
        const Fixture& f = fixture();
        if (auto proofs = cashu::wallet::Wallet::UnblindOutputs(f.keys, f.outs, mq->Change)) {
            for (size_t i = 0; i < proofs->size(); ++i) {
                if ((*proofs)[i].Amount != f.outs[i].Message.Amount) std::abort();
            }
        }
        if (auto change = cashu::wallet::CheckChange(f.keys, f.blank, mq->Change, /*cap=*/3)) {
            if (change->size() > f.blank.size() || cashu::wallet::Sum(*change) > 3) std::abort();
        }
    }
    (void)json::Decode<cashu::KeysetKeys>(text);
    (void)json::Decode<cashu::Keyset>(text);
    (void)json::Decode<cashu::ZapdockQuote>(text);
    if (auto state = cashu::wallet::DecodeState(text)) {
        auto written = cashu::wallet::DecodeState(cashu::wallet::EncodeState(*state));
        if (!written) std::abort();
        const std::string encoded = cashu::wallet::EncodeState(*written);
        auto again = cashu::wallet::DecodeState(encoded);
        if (!again || cashu::wallet::EncodeState(*again) != encoded) std::abort();
    }
    return 0;
}
