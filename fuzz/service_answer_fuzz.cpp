// Answers of the mail service: records, refusal messages, payment demands,
// with damaged text (lone surrogate escapes, ill-formed UTF-8) and nesting
// of any depth.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/mail_client.h"
#include "client/mail_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace larkpost;
    std::string body(reinterpret_cast<const char*>(data), size);
    if (auto m = json::Decode<client::MessageList>(body)) (void)json::Pretty(json::ToValue(*m));
    (void)json::Decode<client::Mailbox>(body);
    (void)json::Decode<client::SendResult>(body);
    client::SendResult partial;
    (void)json::DecodePartialInto(body, partial);
    (void)json::Pretty(json::ToValue(partial));
    auto err = client::ErrAPI(402, body);
    (void)client::AsPaymentRequired(err);
    (void)json::ParseFirst(body);

    // Repairing is idempotent: what it gives back holds nothing left to
    // replace.
    if (auto repaired = json::RepairText(body)) {
        if (json::RepairText(*repaired)) __builtin_trap();
    }
    // What parses prints as text that parses again to the same value: the
    // printer never writes what the reader refuses, at any accepted depth.
    if (auto v = json::Parse(body)) {
        auto again = json::Parse(json::Dump(*v));
        if (!again || *again != *v) __builtin_trap();
    }
    return 0;
}
