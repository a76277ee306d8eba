#pragma once

#include "cmd/common/version.h"

namespace larkpost::cmd {

inline constexpr const char* kProgram = "larkpost-mcp";
using common::kVersion;

}  // namespace larkpost::cmd
