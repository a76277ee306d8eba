#include "internal/base/wipe.h"

#include <cstring>

namespace larkpost::base {

// glibc's explicit_bzero: a memset the optimizer must keep. Not libcrypto's
// cleanse, so this library, and a program's start, need no crypto library.
void Wipe(void* p, size_t n) noexcept
{
    if (n != 0) explicit_bzero(p, n);
}

}  // namespace larkpost::base
