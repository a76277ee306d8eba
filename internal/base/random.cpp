#include "internal/base/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace larkpost::base {

namespace {

ssize_t kernelSource(void* buf, size_t len) { return getrandom(buf, len, 0); }

std::atomic<RandomSource> g_source{kernelSource};

Error sourceFailed(const std::string& reason)
{
    return Error{ErrorKind::Crypto, "random: the kernel's random source failed: " + reason};
}

}  // namespace

Status RandomBytes(std::span<uint8_t> out)
{
    const RandomSource source = g_source.load(std::memory_order_acquire);
    uint8_t* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t got = source(p, left);
        if (got < 0) {
            // A signal before the pool was ready, or during a large read.
            if (errno == EINTR) continue;
            return Fail(sourceFailed(std::strerror(errno)));
        }
        // getrandom never returns 0 for a non-empty buffer; a source that
        // does would otherwise keep this loop spinning.
        if (got == 0 || static_cast<size_t>(got) > left) {
            return Fail(sourceFailed("it returned " + std::to_string(got) + " of " + std::to_string(left) + " bytes"));
        }
        p += got;
        left -= static_cast<size_t>(got);
    }
    return {};
}

void SetRandomSourceForTesting(RandomSource source)
{
    g_source.store(source != nullptr ? source : kernelSource, std::memory_order_release);
}

}  // namespace larkpost::base
