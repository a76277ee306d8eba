// Tool arguments as an agent host sends them: parse, validate against the
// tool's schema, decode into the input record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/larkpost-mcp/inputs.h"
#include "internal/json/json.h"
#include "internal/mcp/validate.h"

namespace {

template <class In>
void Check(const larkpost::json::Value& args)
{
    static const auto schema = larkpost::json::SchemaOf<In>();
    larkpost::json::Value copy = args;
    if (larkpost::mcp::Validate(schema, copy)) return;
    In in{};
    (void)larkpost::json::FromValue(copy, in);
    (void)larkpost::json::Pretty(larkpost::json::ToValue(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto v = larkpost::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    using namespace larkpost::cmd;
    Check<SendIn>(*v);
    Check<WaitIn>(*v);
    Check<StorageIn>(*v);
    Check<WalletSetupIn>(*v);
    (void)larkpost::json::Dump(*v);
    return 0;
}
