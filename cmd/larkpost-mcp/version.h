#pragma once

namespace larkpost::cmd {

inline constexpr const char* kProgram = "larkpost-mcp";
inline constexpr const char* kVersion = "0.2.1";

}  // namespace larkpost::cmd
