#include "internal/mcp/transport.h"

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/mcp/server.h"
#include "tests/internal/mcp/mcp_client.h"

using namespace larkpost;
using namespace larkpost::mcp;

// The descriptor transport against real pipes: what the process meets when
// its host goes away.
TEST(FdTransport, ClosedOutputPipeEndsTheServerWithTheSystemsReason)
{
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);
    Server server{mcp::testing::TestOptions()};
    base::Status status;
    std::thread runner([&] { status = server.Run(in[0], out[1]); });
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    ASSERT_EQ(write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    // The input stays open: only the failed write may end the run.
    runner.join();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(base::ErrorKind::Transport));
    EXPECT_EQ(status.error().message(), "mcp: writing output: Broken pipe");
    for (int fd : {in[0], in[1], out[1]}) close(fd);
}

TEST(MemoryTransport, InputIsBoundedLikeAPipe)
{
    MemoryTransport t{/*input_capacity=*/4};
    std::thread writer([&] { EXPECT_TRUE(t.Send("0123456789")); });
    std::string got;
    char buf[3];
    while (got.size() < 10) {
        auto n = t.Read(buf);
        ASSERT_TRUE(n);
        ASSERT_LE(*n, 3u);
        got.append(buf, *n);
    }
    writer.join();
    EXPECT_EQ(got, "0123456789");
    t.CloseInput();
    auto end = t.Read(buf);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
    EXPECT_FALSE(t.Send("x"));
    // An interrupt wins over waiting input.
    MemoryTransport u;
    ASSERT_TRUE(u.Send("abc"));
    u.Interrupt();
    auto r = u.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::Cancelled));
}
