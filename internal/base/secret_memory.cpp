#include "internal/base/secret_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "internal/base/wipe.h"

namespace larkpost::base {

namespace {

// A chunk is one mapping with 64 slots, so one word tracks which are used.
constexpr size_t kSlotsPerChunk = 64;
constexpr size_t kChunkBytes = kSlotsPerChunk * kSecretSlotSize;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "larkpost: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

class Pool {
public:
    void* Alloc()
    {
        std::lock_guard<std::mutex> lock{m_mu};
        for (Chunk& c : m_chunks) {
            if (~c.used != 0) return take(c);
        }
        m_chunks.push_back(Chunk{mapChunk(), 0});
        return take(m_chunks.back());
    }

    void Free(void* slot) noexcept
    {
        auto* p = static_cast<uint8_t*>(slot);
        Wipe(p, kSecretSlotSize);
        std::lock_guard<std::mutex> lock{m_mu};
        for (Chunk& c : m_chunks) {
            if (p >= c.mem && p < c.mem + kChunkBytes) {
                c.used &= ~(uint64_t{1} << ((p - c.mem) / kSecretSlotSize));
                return;
            }
        }
        // Not ours: a bug that must not pass silently.
        std::fputs("larkpost: freeing secret memory that was never handed out\n", stderr);
        std::abort();
    }

    bool Contains(const void* p)
    {
        auto* b = static_cast<const uint8_t*>(p);
        std::lock_guard<std::mutex> lock{m_mu};
        for (const Chunk& c : m_chunks) {
            if (b >= c.mem && b < c.mem + kChunkBytes) return true;
        }
        return false;
    }

private:
    struct Chunk {
        uint8_t* mem;
        uint64_t used;  // bit i: slot i is handed out
    };

    static void* take(Chunk& c)
    {
        const int i = __builtin_ctzll(~c.used);
        c.used |= uint64_t{1} << i;
        return c.mem + static_cast<size_t>(i) * kSecretSlotSize;
    }

    // Chunks are never unmapped: the few in use for the process's secrets are
    // cheaper kept than mapped, advised and locked again.
    static uint8_t* mapChunk()
    {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t len = page > 0 && static_cast<size_t>(page) > kChunkBytes ? static_cast<size_t>(page) : kChunkBytes;
        void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) die("mapping memory for secrets");
        if (madvise(mem, len, MADV_DONTDUMP) != 0) die("excluding secret memory from core dumps");
        // Best effort: an unprivileged process may have a small locked-memory
        // limit, and a key that can be swapped is still better than no key.
        (void)mlock(mem, len);
        return static_cast<uint8_t*>(mem);
    }

    std::mutex m_mu;
    std::vector<Chunk> m_chunks;
};

// Never destroyed: keys held by other static objects may be released after
// any destructor of this file would have run.
Pool& pool()
{
    static Pool* const p = new Pool;
    return *p;
}

}  // namespace

void* AllocSecretSlot() { return pool().Alloc(); }

void FreeSecretSlot(void* slot) noexcept
{
    if (slot != nullptr) pool().Free(slot);
}

bool IsSecretMemory(const void* p) { return pool().Contains(p); }

SecretText::SecretText(std::string_view text)
{
    if (text.size() > kSecretSlotSize) {
        std::fputs("larkpost: secret text longer than a secret slot\n", stderr);
        std::abort();
    }
    std::memcpy(m_bytes.get().data(), text.data(), text.size());
    m_size = text.size();
}

}  // namespace larkpost::base
