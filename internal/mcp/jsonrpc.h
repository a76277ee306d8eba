// JSON-RPC 2.0 envelopes: answers, errors and notifications as we write them.
#pragma once

#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace larkpost::mcp::detail {

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// -32000 to -32019 are ours to define (JSON-RPC leaves -32000..-32099 to
// the server; MCP claims -32020 and up).
inline constexpr int kServerBusy = -32000;
// MCP's UnsupportedProtocolVersionError, for requests that name a revision.
inline constexpr int kUnsupportedProtocolVersion = -32022;

json::Value Response(const json::Value& id, json::Value result);
json::Value ErrorResponse(const json::Value& id, int code, std::string message, json::Value data = nullptr);
json::Value Notification(std::string_view method, json::Value params);
// A request of ours to the client.
json::Value Request(const json::Value& id, std::string_view method, json::Value params);

// Request ids we accept and echo: strings and integers.
bool ValidId(const json::Value& id);

// Whole numbers print without a fraction, as clients written in languages
// with one number type expect.
json::Value Number(double d);

// The parser's complaint without its library prefixes, and short: it quotes
// the token it was reading, which may be most of a huge line.
std::string ParseErrorMessage(std::string detail);

}  // namespace larkpost::mcp::detail
