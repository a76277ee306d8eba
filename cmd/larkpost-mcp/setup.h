#pragma once

#include <memory>
#include <string>

#include "cmd/larkpost-mcp/server.h"

namespace larkpost::cmd {

struct Setup {
    std::shared_ptr<srv> state;
    std::string notice;  // the new-key notice, empty when the key existed
};

// Builds the tool server's state from the environment: key, client, name.
[[nodiscard]] base::Result<Setup> setup();

}  // namespace larkpost::cmd
