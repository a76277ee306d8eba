// Memory for secrets that live as long as the process: the identity key and
// its hex text. The pages are left out of core dumps and, where the locked
// memory limit allows, kept out of swap, so a crash or a full disk never
// copies the key to a file. Every slot is wiped when it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

namespace larkpost::base {

// Secrets are handed out in slots of this many bytes.
inline constexpr size_t kSecretSlotSize = 64;

// One zeroed slot. Safe to call from any thread. Aborts when the system
// gives no memory for it (as operator new would throw): a secret must not
// fall back to memory that can end up in a dump.
void* AllocSecretSlot();
// Wipes the slot and returns it to the pool; nullptr is ignored.
void FreeSecretSlot(void* slot) noexcept;
// True when p points into memory of the pool (for checks and tests).
bool IsSecretMemory(const void* p);

// N secret bytes in a slot of their own. A copy takes a new slot, so no two
// objects share memory; a moved-from object keeps its (still valid) bytes.
template <size_t N>
class SecretBytes {
    static_assert(N > 0 && N <= kSecretSlotSize);

public:
    SecretBytes() : m_bytes{new (AllocSecretSlot()) std::array<uint8_t, N>{}} {}
    SecretBytes(const SecretBytes& other) : SecretBytes() { *m_bytes = *other.m_bytes; }
    SecretBytes& operator=(const SecretBytes& other)
    {
        *m_bytes = *other.m_bytes;
        return *this;
    }
    ~SecretBytes() { FreeSecretSlot(m_bytes); }

    std::array<uint8_t, N>& get() { return *m_bytes; }
    const std::array<uint8_t, N>& get() const { return *m_bytes; }

private:
    std::array<uint8_t, N>* m_bytes;  // never null
};

// Secret text of at most kSecretSlotSize bytes (a key in hex or nsec form).
class SecretText {
public:
    SecretText() = default;
    // Aborts when text is longer than a slot: callers store only text they
    // have checked, so a longer one is a bug.
    explicit SecretText(std::string_view text);

    std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.get().data()), m_size}; }
    operator std::string_view() const { return view(); }
    const char* data() const { return view().data(); }
    size_t size() const { return m_size; }

private:
    SecretBytes<kSecretSlotSize> m_bytes;
    size_t m_size = 0;
};

}  // namespace larkpost::base
