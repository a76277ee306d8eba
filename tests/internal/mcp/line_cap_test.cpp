// The line cap, measured: this file counts every byte the program holds on
// the heap (it replaces operator new), so it shows what the server keeps of
// a line too long to serve.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <malloc.h>

#include <gtest/gtest.h>

#include "tests/internal/mcp/mcp_client.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Counted(size_t n)
{
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void Uncounted(void* p) noexcept
{
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

using namespace larkpost;
using namespace larkpost::mcp::testing;

TEST(McpLineCap, HugeLineStreamsPastWithoutBeingHeld)
{
    // The default cap of 16 MiB; 64 MiB go through in 1 MiB writes from one
    // reused buffer, so the test itself never holds the line.
    TestClient client;
    client.Start();
    std::string chunk(1 << 20, ' ');
    g_peak = g_live.load();
    size_t before = g_live.load();

    std::thread feeder([&] {
        client.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")");
        for (int i = 0; i < 64; ++i) client.SendRaw(chunk);
        client.SendRaw("\"}\n");
        client.Request(2, "ping");
    });
    Value answer = client.Await(2);
    feeder.join();
    size_t held_mib = (g_peak.load() - before) >> 20;

    // The cap and a read buffer; keeping the line would take 64 MiB, and
    // letting a string double past the cap up to 32 MiB.
    EXPECT_LE(held_mib, 17u) << "the server held " << held_mib << " MiB at its peak";
    EXPECT_EQ(answer["result"], Value::object());
    ASSERT_EQ(client.Seen().size(), 1u);
    EXPECT_EQ(json::Dump(client.Seen()[0]),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: message line longer than the limit of 16777216 bytes"}})");
    EXPECT_TRUE(client.Finish());
}
