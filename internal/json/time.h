// Points in time as service records carry them: RFC 3339 text that keeps its
// own zone offset and prints only the fraction digits it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkpost::json {

class Time {
public:
    // The never-set time, 0001-01-01T00:00:00Z.
    Time() = default;
    static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_minutes = 0);
    static Time Now();  // UTC, nanosecond precision
    [[nodiscard]] static base::Result<Time> Parse(std::string_view text);

    int64_t Unix() const { return m_unix; }
    int32_t Nanos() const { return m_nanos; }
    int32_t OffsetMinutes() const { return m_offset; }
    bool IsZero() const { return m_unix == kZeroUnix && m_nanos == 0; }
    std::string Format() const;

    // The same instant compares equal whatever its offset.
    bool operator==(const Time& o) const { return m_unix == o.m_unix && m_nanos == o.m_nanos; }
    bool operator<(const Time& o) const { return m_unix < o.m_unix || (m_unix == o.m_unix && m_nanos < o.m_nanos); }

private:
    static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
    int64_t m_unix = kZeroUnix;
    int32_t m_nanos = 0;
    int32_t m_offset = 0;  // minutes east of UTC
};

}  // namespace larkpost::json
