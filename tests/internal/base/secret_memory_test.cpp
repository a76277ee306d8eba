/*
 * Checks the pool of secret slots and the two holders built on it, SecretBytes and SecretText. Raw
 * slots are tested for zeroed content, separate storage and exclusion from core dumps, the last by
 * reading the kernel's own flags for the mapping. The holders are tested for wiping on release,
 * for copies that do not share storage and for use from several threads at once. The wipe checks
 * read a slot after its release, so they depend on the pool keeping its pages mapped.
 */
#include "internal/base/secret_memory.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace larkpost::base;

namespace {

// The VmFlags line of the mapping in /proc/self/smaps that holds p.
std::string vmFlagsOf(const void* p)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // Mapping headers start with "lo-hi" in hex. Attribute lines may start with a hex digit
        // too, as Anonymous: does, but they have no dash after it.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            // The end address is exclusive: an address equal to hi belongs to a following mapping.
            // The result is kept because VmFlags comes several lines after its header.
            inside = addr >= lo && addr < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// Compares whole words, so a flag is not matched inside a longer word.
bool hasFlag(const std::string& vmflags, const std::string& flag)
{
    std::istringstream in(vmflags);
    std::string word;
    while (in >> word) {
        if (word == flag) return true;
    }
    return false;
}

}  // namespace

TEST(SecretMemory, SlotsAreZeroedDistinctAndLeftOutOfDumps)
{
    // More than one chunk's worth, so growth is covered too.
    std::vector<void*> slots;
    for (int i = 0; i < 150; ++i) slots.push_back(AllocSecretSlot());
    // A set drops duplicates, so equal sizes mean 150 different addresses.
    EXPECT_EQ(std::set<void*>(slots.begin(), slots.end()).size(), slots.size());
    for (void* s : slots) {
        ASSERT_TRUE(IsSecretMemory(s));
        const auto* b = static_cast<const uint8_t*>(s);
        for (size_t i = 0; i < kSecretSlotSize; ++i) ASSERT_EQ(b[i], 0) << i;
        const std::string flags = vmFlagsOf(s);
        ASSERT_FALSE(flags.empty()) << "no mapping found";
        EXPECT_TRUE(hasFlag(flags, "dd")) << flags;  // VM_DONTDUMP
    }
    // Slots never overlap: each can be filled without touching another.
    for (size_t i = 0; i < slots.size(); ++i) std::memset(slots[i], static_cast<int>(i), kSecretSlotSize);
    // Runs only after all slots are filled, so that a later fill spilling into an earlier slot
    // shows. The values 0 to 149 fit in a byte and differ from slot to slot.
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t*>(slots[i])[0], static_cast<uint8_t>(i));
        EXPECT_EQ(static_cast<uint8_t*>(slots[i])[kSecretSlotSize - 1], static_cast<uint8_t>(i));
    }
    for (void* s : slots) FreeSecretSlot(s);
    EXPECT_FALSE(IsSecretMemory(&slots));
}

TEST(SecretMemory, ReleaseWipes)
{
    auto* bytes = new SecretBytes<32>;
    bytes->get().fill(0xA5);
    // Taken before the delete, since the holder object is gone afterwards; the bytes themselves
    // live in the pool.
    const uint8_t* where = bytes->get().data();
    delete bytes;
    // The pool keeps its pages mapped, so the released slot can be inspected.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(where[i], 0) << i;

    const char* text_at = nullptr;
    {
        SecretText text("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
        text_at = text.data();
    }
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(text_at[i], 0) << i;
}

TEST(SecretMemory, CopiesHaveTheirOwnSlot)
{
    SecretBytes<32> a;
    a.get().fill(1);
    SecretBytes<32> b = a;
    SecretBytes<32> c;
    c = a;
    EXPECT_NE(a.get().data(), b.get().data());
    EXPECT_NE(a.get().data(), c.get().data());
    // Changing the copy must leave the source at 1; different addresses alone would not show that.
    b.get()[0] = 2;
    EXPECT_EQ(a.get()[0], 1);
    EXPECT_EQ(c.get(), a.get());
    c = c;  // self-assignment keeps the bytes
    EXPECT_EQ(c.get(), a.get());

    const std::string hex(64, 'f');
    SecretText t1(hex);
    SecretText t2 = t1;
    EXPECT_EQ(t1.view(), hex);
    EXPECT_EQ(t2.view(), hex);
    EXPECT_NE(t1.data(), t2.data());
    EXPECT_TRUE(IsSecretMemory(t2.data()));
    EXPECT_EQ(SecretText().view(), "");
}

TEST(SecretMemory, ConcurrentUseKeepsEverySecretIntact)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed; the counts are read after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 2000; ++round) {
                SecretBytes<64> s;
                // The values 1 to 4 are never zero, so both another thread's bytes and a slot
                // wiped too early count as failures.
                s.get().fill(static_cast<uint8_t>(t + 1));
                SecretBytes<64> copy = s;
                for (uint8_t b : copy.get()) {
                    if (b != t + 1) ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// One character over the limit must end the process; the death test runs this in a child and
// matches the text on its stderr.
TEST(SecretMemoryDeathTest, TextLongerThanASlotIsABug)
{
    EXPECT_DEATH(SecretText(std::string(kSecretSlotSize + 1, 'x')), "longer than a secret slot");
}
