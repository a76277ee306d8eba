// Checking tool arguments against their JSON Schema, and Go-style quoting
// for names we echo in messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace larkpost::mcp {

// Checks value against a JSON Schema written with the keywords tool inputs
// use: "type" (a name or a list of names), "properties", "required",
// "additionalProperties" (false) and "items"; other keywords are ignored.
// Returns a description of the first violation, or nothing when it holds.
//
// A number with a zero fraction is an integer in JSON Schema; where the
// schema wants an integer such a number is rewritten in place as one (5.0
// becomes 5), so decoders that insist on integer syntax accept it too.
std::optional<std::string> Validate(const json::Value& schema, json::Value& value);

}  // namespace larkpost::mcp
