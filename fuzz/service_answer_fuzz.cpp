// Answers of the mail service: records, refusal messages, payment demands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client.h"
#include "client/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace larkpost;
    std::string body(reinterpret_cast<const char*>(data), size);
    if (auto m = json::Decode<client::MessageList>(body)) (void)json::Pretty(json::ToValue(*m));
    (void)json::Decode<client::Mailbox>(body);
    (void)json::Decode<client::SendResult>(body);
    auto err = client::APIError(402, body);
    (void)client::AsPaymentRequired(err);
    (void)json::ParseFirst(body);
    return 0;
}
