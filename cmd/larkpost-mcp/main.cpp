// larkpost-mcp: an email mailbox for AI agents, served over MCP on stdio.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "client/key.h"
#include "cmd/common/process.h"
#include "cmd/common/settings.h"
#include "cmd/common/setup.h"
#include "cmd/larkpost-mcp/tools.h"
#include "cmd/larkpost-mcp/program.h"
#include "internal/mcp/server.h"

namespace {

// The process logger: bare lines on standard error.
void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string helpText(const larkpost::common::Settings& settings)
{
    using namespace larkpost;
    return std::string{} + cmd::kProgram + " " + cmd::kVersion +
           ": an email mailbox (and an optional Cashu wallet) for an AI agent, as an MCP tool server.\n"
           "\n"
           "usage: larkpost-mcp               serve MCP over standard input and output\n"
           "       larkpost-mcp -v|--version  print the version\n"
           "       larkpost-mcp -h|--help     print this text\n"
           "\n"
           "An agent host starts it as a child process; it is not meant to be run by hand.\n"
           "\n"
           "Settings (environment; an empty value counts as unset):\n" +
           common::SettingsHelp(settings.ConfigDir) +
           "\n"
           "Key file: the agent's identity, one nsec line. When neither LARKPOST_NSEC nor the key\n"
           "file exists, the first start creates it (mode 0600) and says so on standard error:\n"
           "back it up, it owns the mailbox and restores the wallet. To make one yourself:\n"
           "  larkpost keygen -o " +
           client::DefaultKeyFile(settings.ConfigDir) + "\n"
                                                        "\n"
                                                        "The principal's command, larkpost, shows the identity and runs the wallet\n"
                                                        "(balance, payments, spending limits, restore): larkpost --help.\n"
                                                        "More: README.md.\n";
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace larkpost;
    auto streams = common::OpenStandardStreams();
    if (!streams) {
        logLine(streams.error().message());
        return 1;
    }
    if (auto st = common::ForbidDumps(); !st) {
        logLine(st.error().message());
        return 1;
    }
    // Read once; the wallet's part is read again at each use.
    common::Settings settings = common::ReadSettings();
    if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("%s %s\n", cmd::kProgram, cmd::kVersion);
        return 0;
    }
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(helpText(settings).c_str(), stdout);
        return 0;
    }
    if (streams->stdout_was_closed) {
        logLine("larkpost-mcp: standard output is closed: there is no channel for protocol messages");
        return 1;
    }
    // From here on standard output carries protocol messages only.
    auto out_fd = mcp::ClaimStdout();
    if (!out_fd) {
        logLine(out_fd.error().message());
        return 1;
    }
    auto approval_timeout = common::ParseApprovalTimeout(settings.ApprovalTimeout);
    if (!approval_timeout) {
        logLine("larkpost-mcp: " + approval_timeout.error().message());
        return 1;
    }
    auto conn = common::Connect(settings, /*generate=*/true);
    if (!conn) {
        logLine(conn.error().message());
        return 1;
    }
    if (!conn->notice.empty()) logLine(conn->notice);
    auto state = std::make_shared<cmd::ServerState>();
    state->c = std::move(conn->c);
    state->wallet = std::move(conn->wallet);
    state->name = std::move(conn->name);
    state->approval_timeout = *approval_timeout;
    auto server = cmd::newServer(state);
    if (auto st = server->Run(STDIN_FILENO, *out_fd); !st) {
        logLine(st.error().message());
        return 1;
    }
    return 0;
}
