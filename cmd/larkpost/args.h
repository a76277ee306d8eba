// The command line of larkpost, the principal's command: what each command
// accepts, and its help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkpost::cli {

enum class Verb {
    Usage,  // no command: the short usage
    Help,   // --help of the program or of a command: Command::help holds the text
    Version,
    Keygen,
    Whoami,
    WalletSetup,
    WalletBalance,
    WalletPay,
    WalletLimits,
    WalletHistory,
    WalletRestore,
};

struct Command {
    Verb verb = Verb::Usage;
    bool json = false;  // --json: the records as JSON on standard output
    std::string help;
    std::string out_path;                 // keygen -o PATH
    std::string bolt11;                   // wallet pay BOLT11
    bool forward = true;                  // wallet setup; --no-forward clears it
    std::optional<uint64_t> per_payment;  // wallet limits --per-payment N
    std::optional<uint64_t> per_day;      // wallet limits --per-day N
    // wallet limits --confirm-above N|none: a value holding nullopt is "none"
    std::optional<std::optional<uint64_t>> confirm_above;
};

// The short usage a plain `larkpost` prints.
std::string UsageText();

// Parses the arguments after the program name. A command line that names
// no command, an option the command does not take, a missing or extra
// argument, or a limit that is not a whole number of sats from 0 to
// 2^64-1 is an Invalid error whose message says which, and how to get help.
[[nodiscard]] base::Result<Command> Parse(const std::vector<std::string>& args);

}  // namespace larkpost::cli
