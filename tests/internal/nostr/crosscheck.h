// Runs tests/internal/nostr/crosscheck.mjs (nostr-tools) on cases our code
// produced. Shared by the nostr and auth tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace larkpost::testing {

struct NodeRun {
    bool skipped = false;
    std::string skip_reason;
    int exit_code = -1;
    std::string output;
};

inline NodeRun RunCrosscheck(const std::string& mode, const nlohmann::json& cases)
{
    NodeRun run;
    const std::filesystem::path root{LARKPOST_SOURCE_DIR};
    if (std::system("node --version >/dev/null 2>&1") != 0) {
        run.skipped = true;
        run.skip_reason = "node is not installed; the nostr-tools cross-check needs Node 20";
        return run;
    }
    if (!std::filesystem::exists(root / "node_modules" / "nostr-tools")) {
        run.skipped = true;
        run.skip_reason = "nostr-tools is missing: run npm ci in " + root.string();
        return run;
    }
    // A name of its own: test binaries run at the same time (ctest -j) check
    // the same modes, and a shared name let one remove the other's input.
    std::string name = (std::filesystem::path{::testing::TempDir()} / ("crosscheck-" + mode + "-XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        run.output = "mkstemp failed for " + name;
        return run;
    }
    ::close(fd);
    const std::filesystem::path input{name};
    std::ofstream{input} << cases.dump();
    const std::string cmd = "node '" + (root / "tests/internal/nostr/crosscheck.mjs").string() + "' " + mode + " '" +
                            input.string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        run.output = "popen failed";
        return run;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::filesystem::remove(input);
    return run;
}

}  // namespace larkpost::testing

// Skips when node or nostr-tools is missing, else fails on any failed case.
#define LARKPOST_EXPECT_CROSSCHECK(mode, cases)                                      \
    do {                                                                             \
        const auto run_ = ::larkpost::testing::RunCrosscheck((mode), (cases));       \
        if (run_.skipped) GTEST_SKIP() << run_.skip_reason;                          \
        EXPECT_EQ(run_.exit_code, 0) << run_.output;                                 \
        EXPECT_NE(run_.output.find("\"checked\":" + std::to_string((cases).size())), \
                  std::string::npos)                                                 \
            << run_.output;                                                          \
    } while (0)
