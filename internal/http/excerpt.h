// The part of an answer body that an error message may quote. A refusal's
// body is the service's to choose and may be megabytes long; the message
// ends up in a tool result that an agent reads, so it quotes a few KiB and
// says how much it left out. The whole body stays in the error's payload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost::http {

inline constexpr size_t kMaxExcerpt = 4096;

// text itself when it has at most max bytes. Otherwise its first max bytes
// or fewer, never ending inside a UTF-8 sequence, followed by
// "... [N more bytes cut]".
std::string Excerpt(std::string_view text, size_t max = kMaxExcerpt);

}  // namespace larkpost::http
