// Reading the parts of a URL as written, without resolving or normalising it.
#pragma once

#include <string>
#include <string_view>

namespace larkpost::http {

// The host part of an absolute URL as written (port included, user info
// left out), or "" when text has none: a text without a scheme, such as
// "zapdock.example" or "localhost:8080", has no host part, and neither has
// one whose port is not a number.
std::string URLHost(std::string_view text);

}  // namespace larkpost::http
