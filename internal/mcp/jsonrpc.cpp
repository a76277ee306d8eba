/*
 * Builds JSON-RPC envelopes as JSON values and leaves writing them to the caller. A request is a
 * notification with an id added, so both leave out null params. The functions share no state.
 */
#include "internal/mcp/jsonrpc.h"

#include <cmath>
#include <cstdint>

namespace larkpost::mcp::detail {

using json::Value;

Value Response(const Value& id, Value result)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

Value ErrorResponse(const Value& id, int code, std::string message, Value data)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    Value err = Value::object();
    err["code"] = code;
    err["message"] = std::move(message);
    // Null data means the error has no data member, while a null id is still written out.
    if (!data.is_null()) err["data"] = std::move(data);
    out["error"] = std::move(err);
    return out;
}

Value Notification(std::string_view method, Value params)
{
    Value out = Value::object();
    out["jsonrpc"] = "2.0";
    out["method"] = std::string(method);
    if (!params.is_null()) out["params"] = std::move(params);
    return out;
}

Value Request(const Value& id, std::string_view method, Value params)
{
    Value out = Notification(method, std::move(params));
    out["id"] = id;
    return out;
}

bool ValidId(const Value& id) { return id.is_string() || id.is_number_integer(); }

Value Number(double d)
{
    // Below 2^53 a double holds whole numbers exactly, so the cast loses nothing: 3.0 becomes 3,
    // 2.5 stays a double.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
        return Value(static_cast<int64_t>(d));
    }
    return Value(d);
}

std::string ParseErrorMessage(std::string detail)
{
    // This prefix goes first, since the next test matches only at the start.
    if (detail.rfind("json: ", 0) == 0) detail.erase(0, 6);
    if (detail.rfind("[json.exception.", 0) == 0) {
        if (auto end = detail.find("] "); end != std::string::npos) detail.erase(0, end + 2);
    }
    if (detail.rfind("parse error", 0) != 0) detail = "parse error: " + detail;
    constexpr size_t kMax = 200;
    if (detail.size() > kMax) {
        // Steps back off UTF-8 continuation bytes: a three-byte character at 199 to 201 is dropped
        // whole, leaving 199 bytes.
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
        detail.resize(cut);
        detail += "...";
    }
    return detail;
}

}  // namespace larkpost::mcp::detail
