// larkpost: the principal's command for an agent's larkpost mailbox and
// built-in wallet.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/common/process.h"
#include "cmd/larkpost/args.h"
#include "cmd/larkpost/commands.h"

int main(int argc, char** argv)
{
    using namespace larkpost;
    if (auto streams = common::OpenStandardStreams(); !streams) {
        std::fprintf(stderr, "%s\n", streams.error().message().c_str());
        return cli::kFailed;
    }
    if (auto st = common::ForbidDumps(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return cli::kFailed;
    }
    auto cmd = cli::Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!cmd) {
        std::fprintf(stderr, "%s\n", cmd.error().message().c_str());
        return cli::kBadUsage;
    }
    const int status = cli::Run(*cmd);
    // A full disk or a closed pipe must not pass for success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "larkpost: could not write the output\n");
        return cli::kFailed;
    }
    return status;
}
