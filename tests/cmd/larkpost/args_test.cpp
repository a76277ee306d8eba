/*
 * Feeds the command-line parser tables of argument lists and compares what comes back: a command,
 * a help text or an error. Good lines are compared member by member, help by its first words only,
 * and errors by kind and whole message. The lists start after the program's name, and a row's
 * joined arguments label its failures. A result is dereferenced only after an assertion that it
 * holds a value, so the first row that breaks that assertion ends its test.
 */
#include "cmd/larkpost/args.h"

#include <gtest/gtest.h>

using namespace larkpost;
using cli::Verb;

namespace {

using Args = std::vector<std::string>;

// Builds the failure label for a row. Arguments are not quoted, so {"a b"} and {"a", "b"} give the
// same label.
std::string show(const Args& args)
{
    std::string out;
    // The separator depends on the text so far, so no space leads: {"wallet", "pay"} gives "wallet
    // pay".
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

// Covers the spellings a command accepts: options before or after the verb, and values given as
// the next argument or after "=".
TEST(Parse, GoodCommandLines)
{
    struct Case {
        Args args;
        // Members a row does not name keep the defaults of cli::Command, so each row also checks
        // that the parser leaves those members alone.
        cli::Command want;
    };
    // The largest amount that fits, 18446744073709551615. The table of bad lines holds the next
    // number up, which must be refused.
    const uint64_t max = UINT64_MAX;
    // Leading zeros do not change the base: "007" is 7. The --confirm-above rows write the
    // optional out, because 0 gives one that holds zero while "none" gives an empty one, and the
    // two must stay distinct.
    const Case cases[] = {
        {{}, {.verb = Verb::Usage}},
        {{"--json"}, {.verb = Verb::Usage, .json = true}},
        {{"-v"}, {.verb = Verb::Version}},
        {{"keygen"}, {.verb = Verb::Keygen}},
        {{"keygen", "-o", "/k/nsec"}, {.verb = Verb::Keygen, .out_path = "/k/nsec"}},
        {{"keygen", "--output=/k/nsec", "--json"}, {.verb = Verb::Keygen, .json = true, .out_path = "/k/nsec"}},
        // A path that looks like an option is still the path.
        {{"keygen", "-o", "--json"}, {.verb = Verb::Keygen, .out_path = "--json"}},
        {{"--json", "whoami"}, {.verb = Verb::Whoami, .json = true}},
        {{"whoami", "--json"}, {.verb = Verb::Whoami, .json = true}},
        {{"wallet", "setup"}, {.verb = Verb::WalletSetup}},
        {{"wallet", "setup", "--no-forward"}, {.verb = Verb::WalletSetup, .forward = false}},
        {{"wallet", "balance"}, {.verb = Verb::WalletBalance}},
        {{"wallet", "pay", "lnbc10n1x"}, {.verb = Verb::WalletPay, .bolt11 = "lnbc10n1x"}},
        {{"wallet", "pay", "--json", "lnbc10n1x"}, {.verb = Verb::WalletPay, .json = true, .bolt11 = "lnbc10n1x"}},
        // After "--" nothing is an option.
        {{"wallet", "pay", "--", "--json"}, {.verb = Verb::WalletPay, .bolt11 = "--json"}},
        {{"wallet", "limits"}, {.verb = Verb::WalletLimits}},
        {{"wallet", "limits", "--per-payment", "0"}, {.verb = Verb::WalletLimits, .per_payment = 0}},
        {{"wallet", "limits", "--per-day=18446744073709551615"}, {.verb = Verb::WalletLimits, .per_day = max}},
        {{"wallet", "limits", "--per-day", "007", "--per-payment=25"},
         {.verb = Verb::WalletLimits, .per_payment = 25, .per_day = 7}},
        {{"wallet", "limits", "--confirm-above", "0"},
         {.verb = Verb::WalletLimits, .confirm_above = std::optional<uint64_t>{0}}},
        {{"wallet", "limits", "--confirm-above=none", "--per-day", "5"},
         {.verb = Verb::WalletLimits, .per_day = 5, .confirm_above = std::optional<uint64_t>{}}},
        {{"wallet", "history"}, {.verb = Verb::WalletHistory}},
        {{"wallet", "restore", "--json"}, {.verb = Verb::WalletRestore, .json = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        auto got = cli::Parse(c.args);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->verb, c.want.verb);
        EXPECT_EQ(got->json, c.want.json);
        EXPECT_EQ(got->out_path, c.want.out_path);
        EXPECT_EQ(got->bolt11, c.want.bolt11);
        EXPECT_EQ(got->forward, c.want.forward);
        EXPECT_EQ(got->per_payment, c.want.per_payment);
        EXPECT_EQ(got->per_day, c.want.per_day);
        EXPECT_EQ(got->confirm_above, c.want.confirm_above);
    }
}

// The parser cannot stop at the first mistake: "--per-day x" is an error on its own, yet a later
// --help on the same line must still turn the result into help.
TEST(Parse, HelpWinsAndIsTheCommandsOwn)
{
    struct Case {
        Args args;
        // Only the beginning of the help text, so the lines below it can be reworded without
        // touching this table.
        std::string starts;
    };
    // A bare "wallet" belongs here and not among the errors: a group without a subcommand answers
    // with the group's help. An empty line is different and gives Verb::Usage.
    const Case cases[] = {
        {{"--help"}, "usage: larkpost <command>"},
        {{"help"}, "usage: larkpost <command>"},
        {{"wallet"}, "usage: larkpost wallet <command>"},
        {{"wallet", "-h"}, "usage: larkpost wallet <command>"},
        {{"keygen", "-h"}, "usage: larkpost keygen [-o PATH]"},
        // Whatever else is wrong on the line, help is what was asked for.
        {{"wallet", "limits", "--per-day", "x", "--help"}, "usage: larkpost wallet limits"},
        {{"wallet", "pay", "--bogus", "-h"}, "usage: larkpost wallet pay BOLT11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        auto got = cli::Parse(c.args);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->verb, Verb::Help);
        EXPECT_TRUE(got->help.starts_with(c.starts)) << got->help;
    }
    // After "--" a "--help" is the invoice text, not a request for help.
    auto pay = cli::Parse({"wallet", "pay", "--", "--help"});
    ASSERT_TRUE(pay);
    EXPECT_EQ(pay->verb, Verb::WalletPay);
}

// The messages are what the user reads, so any change of wording in the parser has to be repeated
// here.
TEST(Parse, BadCommandLinesSayWhatIsWrong)
{
    struct Case {
        Args args;
        std::string message;
    };
    // Complaints about a number's value stand alone, while those about missing, repeated or
    // unknown arguments end with a pointer to the matching help. An empty value falls on either
    // side: "--output=" counts as a missing PATH, but "--per-day=" is an empty text that is not a
    // number. The "-1" after --per-payment is taken as its value, not as an option. Repeating an
    // option is refused even when both values agree, as with --per-payment=1 twice.
    const Case cases[] = {
        {{"whoamI"}, "larkpost: unknown command \"whoamI\" (larkpost --help lists them)"},
        {{"-x"}, "larkpost: unknown option -x (larkpost --help)"},
        {{"wallet", "pay"}, "larkpost: larkpost wallet pay: missing BOLT11 (larkpost wallet pay --help)"},
        {{"wallet", "pay", "--json"}, "larkpost: larkpost wallet pay: missing BOLT11 (larkpost wallet pay --help)"},
        {{"wallet", "balance", "now"},
         "larkpost: larkpost wallet balance: unexpected argument \"now\" (larkpost wallet balance --help)"},
        {{"wallet", "setup", "--no-forward=yes"},
         "larkpost: unknown option --no-forward=yes for larkpost wallet setup (larkpost wallet setup --help)"},
        {{"whoami", "-o", "x"}, "larkpost: unknown option -o for larkpost whoami (larkpost whoami --help)"},
        {{"keygen", "-o", "a", "-o", "b"}, "larkpost: -o given twice (larkpost keygen --help)"},
        {{"keygen", "--output="}, "larkpost: --output needs a PATH (larkpost keygen --help)"},
        {{"wallet", "limits", "--per-payment", "-1"}, "larkpost: --per-payment: \"-1\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-payment", "+5"}, "larkpost: --per-payment: \"+5\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-payment", " 5"}, "larkpost: --per-payment: \" 5\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-payment", "0x10"}, "larkpost: --per-payment: \"0x10\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-payment", "1e3"}, "larkpost: --per-payment: \"1e3\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-day="}, "larkpost: --per-day: \"\" is not a whole number of sats"},
        {{"wallet", "limits", "--per-day", "18446744073709551616"},
         "larkpost: --per-day: 18446744073709551616 is too large (at most 18446744073709551615 sats)"},
        {{"wallet", "limits", "--per-day", "99999999999999999999999"},
         "larkpost: --per-day: 99999999999999999999999 is too large (at most 18446744073709551615 sats)"},
        {{"wallet", "limits", "--per-payment"},
         "larkpost: --per-payment needs a number of sats (larkpost wallet limits --help)"},
        {{"wallet", "limits", "--confirm-above", "None"},
         "larkpost: --confirm-above: \"None\" is not a whole number of sats"},
        {{"wallet", "limits", "--confirm-above"},
         "larkpost: --confirm-above needs a number of sats or none (larkpost wallet limits --help)"},
        {{"wallet", "limits", "--confirm-above=none", "--confirm-above=5"},
         "larkpost: --confirm-above given twice (larkpost wallet limits --help)"},
        {{"wallet", "limits", "--per-payment=1", "--per-payment=1"},
         "larkpost: --per-payment given twice (larkpost wallet limits --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        auto got = cli::Parse(c.args);
        ASSERT_FALSE(got) << "parsed";
        // One kind serves all the rows, so callers can tell a bad command line from other failures
        // without reading the text.
        EXPECT_EQ(got.error().kind(), base::ErrorKind::Invalid);
        EXPECT_EQ(got.error().message(), c.message);
    }
}
