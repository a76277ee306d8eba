/*
 * Converts between RFC 3339 text and a count of Unix seconds, nanoseconds and a zone offset in
 * minutes. Parse checks the fixed-position fields first, then the fraction and the zone, and
 * subtracts the offset so that the stored seconds are UTC. Format adds the offset back and
 * rebuilds the local date. The two calendar helpers are inverses of each other and use floor
 * division, so dates before 1970 work as well.
 */
#include "internal/json/time.h"

#include <chrono>
#include <cstdio>

namespace larkpost::json {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts a leap day at the end of the year, where it shifts
    // no later month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March 1 gives (153 * 0 + 2) / 5 + 1 - 1 = 0, the first day of the shifted year.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Day 0 becomes 719468, era 4 and day 135080 of that era; that is year 369 of the era and day 306
// of the shifted year, hence 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// On failure out may hold the digits read so far, so use it only after a true result.
bool Digits(std::string_view s, size_t pos, size_t n, int& out)
{
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// Stores the values unchecked; the comparisons expect nanos to lie within one second.
Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_minutes)
{
    Time t;
    t.m_unix = seconds;
    t.m_nanos = nanos;
    t.m_offset = offset_minutes;
    return t;
}

Time Time::Now()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
}

base::Result<Time> Time::Parse(std::string_view s)
{
    auto bad = [&] {
        return base::Fail(base::ErrorKind::Decode, "parsing time \"" + std::string(s) + "\" as RFC 3339");
    };
    int year, month, day, hour, minute, second;
    // The size test comes before the fixed indexes are read: 20 characters is the shortest form,
    // ending in Z.
    if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
        return bad();
    }
    // The month is checked before DaysIn uses it as an index. A leap second, written as 60, is
    // refused.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return bad();
    }
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // ".5" adds 5 * 100000000. After nine digits scale is 0, so further digits are
            // accepted but dropped.
            if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return bad();
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return bad();
        }
        // The sign applies to hours and minutes together: "-05:30" gives -330.
        offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    return FromUnix(local - int64_t{offset} * 60, nanos, offset);
}

std::string Time::Format() const
{
    int64_t local = m_unix + int64_t{m_offset} * 60;
    // Rounds down, so -1 falls on day -1 with 86399 seconds left: 1969-12-31T23:59:59.
    int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    int64_t secs = local - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    std::string out = buf;
    // 500000000 prints as ".5"; a nonzero value has a nonzero digit at which the trimming stops.
    if (m_nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09d", m_nanos);
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (m_offset == 0) {
        out += 'Z';
    } else {
        // The sign is taken off before dividing, or the minutes would print a second minus.
        int32_t off = m_offset < 0 ? -m_offset : m_offset;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", m_offset < 0 ? '-' : '+', off / 60, off % 60);
        out += buf;
    }
    return out;
}

}  // namespace larkpost::json
