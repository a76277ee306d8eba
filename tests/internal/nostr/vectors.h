// Published test vectors kept under tests/vectors/.
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace larkpost::testing {

inline nlohmann::json LoadVectors(const std::string& name)
{
    std::ifstream in{std::string{LARKPOST_SOURCE_DIR} + "/tests/vectors/" + name};
    return nlohmann::json::parse(in);
}

}  // namespace larkpost::testing
