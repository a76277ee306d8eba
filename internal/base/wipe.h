// Wiping secrets: the one way this program clears a key, a seed or a text
// that held one once it is no longer needed, so that no copy stays behind in
// memory that is reused, freed or dumped.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace larkpost::base {

// Sets n bytes at p to zero in a way the compiler may not drop as a dead
// store, even when the memory is freed or goes out of scope right after.
void Wipe(void* p, size_t n) noexcept;

// A pointer to elements that can be wiped in place: writable, and with no
// state beyond their bytes.
template <class P>
concept WipeablePointer = std::is_pointer_v<P> && !std::is_const_v<std::remove_pointer_t<P>> &&
                          std::is_trivially_copyable_v<std::remove_pointer_t<P>>;

// A contiguous range whose elements can be wiped in place: a string, a
// vector, a std::array, a C array, a span over writable memory.
template <class C>
concept WipeableRange = WipeablePointer<decltype(std::data(std::declval<C&>()))> &&
    std::is_integral_v<decltype(std::size(std::declval<C&>()))>;

// Wipes the size() elements of the range; capacity beyond them is left as
// it is.
template <WipeableRange C>
void Wipe(C&& range) noexcept
{
    Wipe(std::data(range), std::size(range) * sizeof(*std::data(range)));
}

// Wipes an object when the scope ends, however it ends: a return on any path
// or an exception. A range is wiped as Wipe(range) would (its size() at that
// moment, so growth or shrinking in between is followed); any other object
// is wiped whole, sizeof(T) bytes.
//
// The guard only refers to the object: declare it after the object, and not
// on an object that is moved out of or returned by value in the scope (the
// guard would clear the moved-from bytes, or the returned ones when the copy
// is elided); wipe such an object explicitly before the move instead.
template <class T>
class WipeOnExit {
    static_assert(!std::is_const_v<T>, "a const object cannot be wiped");
    static_assert(WipeableRange<T> || std::is_trivially_copyable_v<T>,
                  "an object that owns memory elsewhere is wiped through its range, or not at all");

public:
    explicit WipeOnExit(T& object) noexcept : m_object{object} {}
    ~WipeOnExit()
    {
        if constexpr (WipeableRange<T>) {
            Wipe(m_object);
        } else {
            Wipe(&m_object, sizeof(T));
        }
    }

    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& m_object;
};

}  // namespace larkpost::base
