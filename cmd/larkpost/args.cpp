#include "cmd/larkpost/args.h"

#include <array>
#include <charconv>
#include <string_view>

#include "cmd/common/setup.h"

namespace larkpost::cli {

namespace {

// Options a command takes besides --json and --help.
enum Option : unsigned {
    kNone = 0,
    kOutput = 1,     // -o PATH
    kNoForward = 2,  // --no-forward
    kLimits = 4,     // --per-payment N, --per-day N, --confirm-above N|none
};

struct Spec {
    std::string_view name;  // as typed: "keygen", "wallet pay"
    Verb verb;
    unsigned options;
    std::string_view argument;  // the one positional argument, or empty
    std::string_view synopsis;
    std::string_view text;
};

constexpr std::string_view kNoKeyNote =
    "Needs the agent's key (LARKPOST_NSEC or the key file) and never creates one: without it,\n"
    "it prints how to make one and fails.\n";

constexpr std::array<Spec, 8> kCommands{{
    {"keygen", Verb::Keygen, kOutput, "", "keygen [-o PATH]",
     "Makes a new key. Prints the nsec on standard output and nothing else, or with\n"
     "-o PATH writes it to a new key file (directories 0700, file 0600) and prints the npub;\n"
     "an existing file is never overwritten. The key owns the mailbox and the wallet:\n"
     "keep it secret and back it up. For the server's key file:\n"
     "  larkpost keygen -o ~/.config/larkpost/nsec\n"},
    {"whoami", Verb::Whoami, kNone, "", "whoami",
     "Shows the npub, the mailbox addresses, whether the mailbox may send, and the built-in\n"
     "wallet's address and balance (read from the wallet file). The same record as the\n"
     "agent's whoami tool; like it, creates the mailbox at the service if there is none yet\n"
     "(named after LARKPOST_NAME).\n"},
    {"wallet setup", Verb::WalletSetup, kNoForward, "", "wallet setup [--no-forward]",
     "Sets the built-in wallet up (or opens the one there): creates the wallet file, points\n"
     "the Lightning-address service at the mint with payments locked to the key, and makes\n"
     "the mailbox addresses forward there unless --no-forward or a forward is already set.\n"},
    {"wallet balance", Verb::WalletBalance, kNone, "", "wallet balance",
     "Settles payments left open, collects what was paid to the Lightning address and shows\n"
     "the balance.\n"},
    {"wallet pay", Verb::WalletPay, kNone, "BOLT11", "wallet pay BOLT11",
     "Pays a Lightning invoice from the wallet, within the spending limits. Exit status 0\n"
     "when paid; 1 when refused, failed or left pending (the record shows the state).\n"},
    {"wallet limits", Verb::WalletLimits, kLimits, "",
     "wallet limits [--per-payment N] [--per-day N] [--confirm-above N|none]",
     "Without options shows the spending limits. With them sets the largest cost of one\n"
     "payment and of all payments over 24 hours, in sats (fees included), and saves the\n"
     "wallet file. --confirm-above N makes the agent's payments that cost more than N sats\n"
     "(fees included) wait for your approval, asked through the agent's host; a host that\n"
     "cannot ask gets them refused. --confirm-above none removes the threshold. Your own\n"
     "wallet pay is never asked. The agent cannot change any of them.\n"},
    {"wallet history", Verb::WalletHistory, kNone, "", "wallet history",
     "Shows the payments of the last 24 hours (what counts against the daily limit) and the\n"
     "payments whose outcome the mint has not told yet.\n"},
    {"wallet restore", Verb::WalletRestore, kNone, "", "wallet restore",
     "Rebuilds the wallet from the key: scans the mint for the ecash the key's deterministic\n"
     "outputs hold (NUT-09) and keeps what is unspent (NUT-07). Creates the wallet file at\n"
     "LARKPOST_MINT when there is none, with the default limits. Payments still pending at\n"
     "the mint are not found until they fail back. Progress goes to standard error.\n"},
}};

base::Error usageError(std::string msg)
{
    return base::Error{base::ErrorKind::Invalid, "larkpost: " + std::move(msg)};
}

std::string commandHelp(const Spec& spec)
{
    std::string out = "usage: larkpost " + std::string{spec.synopsis} + " [--json]\n\n" + std::string{spec.text};
    if (spec.verb != Verb::Keygen) out += "\n" + std::string{kNoKeyNote};
    out += "\n"
           "  --json      print the record as JSON (the agent's tools show the same records)\n"
           "  -h, --help  print this text\n"
           "\n"
           "Settings come from the same LARKPOST_* variables as the server: larkpost --help.\n";
    return out;
}

std::string programHelp()
{
    std::string out = UsageText();
    out += "\n"
           "The principal's command for an agent's larkpost mailbox and built-in wallet: the\n"
           "agent's MCP server (larkpost-mcp) has tools for its own use; the spending limits and\n"
           "the restore are here, out of the agent's reach.\n"
           "\n"
           "Every command takes --json (print the record as JSON) and --help. Errors go to\n"
           "standard error with a non-zero exit status (2 for a wrong command line). No secret\n"
           "is printed except the new key of keygen.\n"
           "\n"
           "The key: the commands other than keygen use the agent's key and never create one;\n"
           "the server creates it on its first start. Without a key they print how to make one.\n"
           "\n"
           "Settings (environment; an empty value counts as unset):\n";
    // The defaults shown depend on the home directory.
    out += common::SettingsHelp(common::ConfigDir());
    out += "\nMore: README.md.\n";
    return out;
}

// A whole number of sats: decimal digits only, at most 2^64-1.
base::Result<uint64_t> parseSats(std::string_view option, std::string_view text)
{
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        return base::Fail(usageError(std::string{option} + ": \"" + std::string{text} +
                                     "\" is not a whole number of sats"));
    }
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        return base::Fail(usageError(std::string{option} + ": " + std::string{text} +
                                     " is too large (at most 18446744073709551615 sats)"));
    }
    if (ec != std::errc{} || ptr != end) {
        return base::Fail(usageError(std::string{option} + ": \"" + std::string{text} +
                                     "\" is not a whole number of sats"));
    }
    return value;
}

const Spec* findSpec(std::string_view name)
{
    for (const auto& spec : kCommands) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace

std::string UsageText()
{
    std::string out = "usage: larkpost <command> [options]\n\ncommands:\n";
    for (const auto& spec : kCommands) out += "  larkpost " + std::string{spec.synopsis} + "\n";
    out += "\nlarkpost --help for more, larkpost <command> --help for one command.\n";
    return out;
}

base::Result<Command> Parse(const std::vector<std::string>& args)
{
    Command cmd;
    size_t i = 0;
    // --json may come before the command, as in "larkpost --json whoami".
    while (i < args.size() && args[i] == "--json") {
        cmd.json = true;
        ++i;
    }
    if (i == args.size()) return cmd;
    const std::string& first = args[i];
    if (first == "-h" || first == "--help" || first == "help") {
        cmd.verb = Verb::Help;
        cmd.help = programHelp();
        return cmd;
    }
    if (first == "-v" || first == "--version") {
        cmd.verb = Verb::Version;
        return cmd;
    }
    if (first.starts_with("-")) return base::Fail(usageError("unknown option " + first + " (larkpost --help)"));

    std::string name = first;
    ++i;
    if (name == "wallet") {
        if (i == args.size() || args[i] == "-h" || args[i] == "--help") {
            cmd.verb = Verb::Help;
            cmd.help = "usage: larkpost wallet <command>\n\n";
            for (const auto& spec : kCommands) {
                if (spec.name.starts_with("wallet ")) cmd.help += "  larkpost " + std::string{spec.synopsis} + "\n";
            }
            cmd.help += "\nlarkpost wallet <command> --help for one command.\n";
            return cmd;
        }
        name += " " + args[i];
        ++i;
    }
    const Spec* spec = findSpec(name);
    if (spec == nullptr) return base::Fail(usageError("unknown command \"" + name + "\" (larkpost --help lists them)"));
    const std::string where = "larkpost " + name;
    const std::string more = " (" + where + " --help)";

    // Help wins over whatever else the line holds: it is what a person
    // unsure of the rest asks for.
    for (size_t j = i; j < args.size() && args[j] != "--"; ++j) {
        if (args[j] == "-h" || args[j] == "--help") {
            cmd.verb = Verb::Help;
            cmd.help = commandHelp(*spec);
            return cmd;
        }
    }

    cmd.verb = spec->verb;
    std::vector<std::string> positional;
    bool options_end = false;
    bool output_seen = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_end || a == "-" || !a.starts_with("-")) {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        if (a == "--json") {
            cmd.json = true;
            continue;
        }
        std::string option = a;
        std::optional<std::string> value;
        if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
            option = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        auto takeValue = [&](std::string_view what) -> base::Result<std::string> {
            if (value) return *value;
            if (i + 1 == args.size()) return base::Fail(usageError(option + " needs " + std::string{what} + more));
            return args[++i];
        };
        if ((spec->options & kOutput) && (option == "-o" || option == "--output")) {
            if (output_seen) return base::Fail(usageError(option + " given twice" + more));
            output_seen = true;
            auto path = takeValue("a PATH");
            if (!path) return tl::unexpected(path.error());
            if (path->empty()) return base::Fail(usageError(option + " needs a PATH" + more));
            cmd.out_path = *path;
            continue;
        }
        if ((spec->options & kNoForward) && option == "--no-forward" && !value) {
            cmd.forward = false;
            continue;
        }
        if ((spec->options & kLimits) && (option == "--per-payment" || option == "--per-day")) {
            auto& slot = option == "--per-payment" ? cmd.per_payment : cmd.per_day;
            if (slot) return base::Fail(usageError(option + " given twice" + more));
            auto text = takeValue("a number of sats");
            if (!text) return tl::unexpected(text.error());
            auto sats = parseSats(option, *text);
            if (!sats) return tl::unexpected(sats.error());
            slot = *sats;
            continue;
        }
        if ((spec->options & kLimits) && option == "--confirm-above") {
            if (cmd.confirm_above) return base::Fail(usageError(option + " given twice" + more));
            auto text = takeValue("a number of sats or none");
            if (!text) return tl::unexpected(text.error());
            if (*text == "none") {
                cmd.confirm_above = std::optional<uint64_t>{};
                continue;
            }
            auto sats = parseSats(option, *text);
            if (!sats) return tl::unexpected(sats.error());
            cmd.confirm_above = std::optional<uint64_t>{*sats};
            continue;
        }
        return base::Fail(usageError("unknown option " + a + " for " + where + more));
    }

    if (!spec->argument.empty()) {
        if (positional.empty()) {
            return base::Fail(usageError(where + ": missing " + std::string{spec->argument} + more));
        }
        cmd.bolt11 = positional.front();
        positional.erase(positional.begin());
    }
    if (!positional.empty()) {
        return base::Fail(usageError(where + ": unexpected argument \"" + positional.front() + "\"" + more));
    }
    return cmd;
}

}  // namespace larkpost::cli
