// Sealed message fields and NIP-19 keys: text that arrives from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nostr/nip19.h"
#include "internal/seal/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)larkpost::seal::Open("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a", text);
    (void)larkpost::nostr::DecodeNsec(text);
    (void)larkpost::nostr::DecodeNpub(text);
    return 0;
}
