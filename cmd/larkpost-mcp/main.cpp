// larkpost-mcp: an email mailbox for AI agents, served over MCP on stdio.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cmd/larkpost-mcp/process.h"
#include "cmd/larkpost-mcp/server.h"
#include "cmd/larkpost-mcp/setup.h"
#include "cmd/larkpost-mcp/version.h"
#include "internal/mcp/server.h"

namespace {

// The process logger: bare lines on standard error.
void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv)
{
    using namespace larkpost;
    auto streams = cmd::OpenStandardStreams();
    if (!streams) {
        logLine(streams.error().message());
        return 1;
    }
    if (auto st = cmd::ForbidDumps(); !st) {
        logLine(st.error().message());
        return 1;
    }
    if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("%s %s\n", cmd::kProgram, cmd::kVersion);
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
    auto state = cmd::setup();
    if (!state) {
        logLine(state.error().message());
        return 1;
    }
    if (!state->notice.empty()) logLine(state->notice);
    auto server = cmd::newServer(state->state);
    if (auto st = server->Run(STDIN_FILENO, *out_fd); !st) {
        logLine(st.error().message());
        return 1;
    }
    return 0;
}
