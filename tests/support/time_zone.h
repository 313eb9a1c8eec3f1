// The process's local time zone changed for the extent of a test and put back afterwards, and the
// zones the tests of times run in: one east of UTC, one west, and UTC itself. The zones are POSIX
// TZ rules (with their daylight-saving changes), so no time-zone database is needed.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

struct STestZone {
    const char* name;
    const char* rule;  // the TZ value
};

// Kyiv (UTC+2, +3 in summer), New York (UTC-5, -4 in summer), UTC.
inline constexpr STestZone kTestZones[] = {
    {"Europe/Kyiv", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"UTC", "UTC0"},
};

// Sets TZ and lets the C library read it (tzset); the destructor puts the earlier value back.
class CTimeZoneScope {
public:
    explicit CTimeZoneScope(const std::string& rule)
    {
        if (const char* old = std::getenv("TZ")) m_Saved = old;
        ::setenv("TZ", rule.c_str(), 1);
        ::tzset();
    }
    ~CTimeZoneScope()
    {
        if (m_Saved)
            ::setenv("TZ", m_Saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    CTimeZoneScope(const CTimeZoneScope&) = delete;
    CTimeZoneScope& operator=(const CTimeZoneScope&) = delete;

private:
    std::optional<std::string> m_Saved;
};

}  // namespace testsupport
