// What each larkpost command does, and how it prints its outcome.
#pragma once

#include "cmd/larkpost/args.h"

namespace larkpost::cli {

// Exit statuses: 0 done, 1 failed (the message on standard error), 2 a
// wrong command line.
inline constexpr int kFailed = 1;
inline constexpr int kBadUsage = 2;

// Runs a parsed command: its record on standard output (as JSON with
// --json), errors and progress on standard error. Answers the exit status.
int Run(const Command& cmd);

}  // namespace larkpost::cli
