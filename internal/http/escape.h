// Escaping of text put into URLs, as Go's net/url does it: the mail client
// and the mint client build their paths and queries with these.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkpost::http {

// For a query value: space becomes "+", every byte but the unreserved ones
// (RFC 3986: letters, digits, "-", "_", ".", "~") becomes %XX.
std::string QueryEscape(std::string_view s);
// For one path segment: like QueryEscape, but space is %20 and "$&+:=@"
// stay as they are; "/", "?", "#" and "%" are always escaped.
std::string PathEscape(std::string_view s);
// An id escaped as one path segment. The empty id, "." and ".." are refused
// (kind Invalid, "invalid <what> \"<id>\": ..."): servers resolve such
// segments, so the request would reach another resource than the one it
// names.
[[nodiscard]] base::Result<std::string> IdSegment(std::string_view what, std::string_view id);

// A base URL with every trailing "/" removed, so that paths can be appended
// and one service is named by one text.
std::string WithoutTrailingSlashes(std::string_view url);

}  // namespace larkpost::http
