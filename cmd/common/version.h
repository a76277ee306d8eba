#pragma once

namespace larkpost::common {

// Both executables are released together under one version.
inline constexpr const char* kVersion = "0.2.1";

}  // namespace larkpost::common
