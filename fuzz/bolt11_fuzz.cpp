// Lightning invoices handed to the wallet by the mail service or the agent.
// Decoding must fail cleanly or give an invoice whose fields keep what the
// wallet relies on: a 64-hex payment hash, an amount within 21 million BTC,
// a timestamp and expiry whose sum does not overflow, a payee that is a
// compressed point, a description of well-formed UTF-8. An error is a Decode
// error of our own wording and never carries the invoice back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "client/cashu/bolt11.h"
#include "internal/base/utf8.h"

using namespace larkpost;

namespace {

bool isHex(std::string_view s, size_t len)
{
    if (s.size() != len) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const auto step = base::Utf8At(s, i);
        if (!step.valid) return false;
        i += step.len;
    }
    return true;
}

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto inv = cashu::DecodeInvoice(text);
    if (!inv) {
        check(inv.error().kind() == base::ErrorKind::Decode);
        check(inv.error().message().rfind("bolt11: ", 0) == 0);
        check(inv.error().message().size() < 160);
        return 0;
    }
    check(!inv->Network.empty());
    for (char c : inv->Network) check(c >= 'a' && c <= 'z');
    check(isHex(inv->PaymentHash, 64));
    check(inv->DescriptionHash.empty() || isHex(inv->DescriptionHash, 64));
    check(isHex(inv->Payee, 66) && (inv->Payee.rfind("02", 0) == 0 || inv->Payee.rfind("03", 0) == 0));
    check(isUtf8(inv->Description));
    check(inv->Timestamp >= 0 && inv->Timestamp < (int64_t{1} << 35));
    check(inv->Expiry <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - inv->Timestamp));
    const auto sats = cashu::AmountSats(*inv);
    check(sats.has_value() == inv->AmountMsat.has_value());
    if (inv->AmountMsat) {
        check(*inv->AmountMsat > 0 && *inv->AmountMsat <= uint64_t{2'100'000'000'000'000'000});
        check(*sats * 1000 >= *inv->AmountMsat && *sats * 1000 - *inv->AmountMsat < 1000);
    }

    // The same invoice in upper case (a QR code's form) decodes the same.
    std::string upper{text};
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto again = cashu::DecodeInvoice(upper);
    check(again && again->PaymentHash == inv->PaymentHash && again->AmountMsat == inv->AmountMsat &&
          again->Payee == inv->Payee && again->Description == inv->Description);
    return 0;
}
