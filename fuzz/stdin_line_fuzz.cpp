// Standard input as a client writes it: bytes cut into lines (with a small
// cap, so the skipping of long lines is reached), parsed, dispatched and
// answered. Every line the server writes must be one JSON-RPC message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "internal/json/json.h"
#include "internal/mcp/server.h"
#include "internal/mcp/transport.h"

namespace {

using larkpost::json::Value;

larkpost::mcp::Tool Echo()
{
    return {"echo", "Answers its arguments.", nullptr,
            Value{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
            [](const larkpost::base::Ctx&, const larkpost::mcp::CallRequest& req, const Value& args) {
                req.Progress(1, 2, "half");
                return larkpost::mcp::CallToolResult{{larkpost::json::Dump(args)}};
            }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    larkpost::mcp::ServerOptions options{{"fuzz", "", "0"}, ""};
    options.max_line_bytes = 512;
    options.max_calls_in_flight = 4;
    larkpost::mcp::Server server{options};
    server.AddTool(Echo());
    // A tiny input buffer: the reader sees the bytes in pieces cut anywhere.
    larkpost::mcp::MemoryTransport transport{/*input_capacity=*/7};
    std::thread feeder([&] {
        (void)transport.Send(std::string_view(reinterpret_cast<const char*>(data), size));
        transport.CloseInput();
    });
    auto status = server.Serve(transport);
    feeder.join();
    if (!status) std::abort();  // memory never fails: only input may end a run
    transport.CloseOutput();
    while (auto line = transport.NextLine(std::chrono::milliseconds(0))) {
        auto v = larkpost::json::Parse(*line);
        if (!v || !(v->is_object() || v->is_array())) std::abort();
    }
    return 0;
}
