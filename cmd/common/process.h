// What the process does for itself before it reads any setting.
#pragma once

#include "internal/base/error.h"

namespace larkpost::common {

struct StandardStreams {
    // Descriptor 1 was closed at start; /dev/null now holds its place.
    bool stdout_was_closed = false;
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. It must
// run before anything opens a file: otherwise that file, or an internal pipe,
// takes the number and is read or written as a standard stream.
[[nodiscard]] base::Result<StandardStreams> OpenStandardStreams();

// Forbids core dumps of this process and ptrace by other processes of the
// same user: its memory holds the identity key for as long as it runs.
[[nodiscard]] base::Status ForbidDumps();

}  // namespace larkpost::common
