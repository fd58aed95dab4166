/*
 * Turns the text of a Date header into numbers that can be compared, with the hour moved to GMT.
 * The fields are scanned from the first digit on, the month is found by its first three letters,
 * and the zone is applied last, because its shift can carry into the day.
 */
#include "mail/mail_date.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

int month_of(const char* name, int fallback) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(name, kMonths[i], 3) == 0) return i + 1;
    return fallback;
}

// Hours to add to reach GMT.
int zone_offset(const char* zone) {
    while (*zone && static_cast<unsigned char>(*zone) < '!') ++zone;
    if (*zone == '-' || *zone == '+') {
        const char* p = zone + 1;
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
        for (const char* q = p; *q; ++q)
            if (!std::isdigit(static_cast<unsigned char>(*q))) return 0;
        long n = std::strtol(p, nullptr, 10);
        if (n >= 100) n /= 100;
        if (n > 48) return 0;  // no zone is that far; keep the hour sane
        // A zone behind GMT needs hours added, so the sign flips: "-0500" is read as 500, cut to 5
        // and added, while "+0200" gives -2.
        return *zone == '-' ? static_cast<int>(n) : -static_cast<int>(n);
    }
    struct Named { const char* name; int hours; };
    static const Named kZones[] = {{"EST", 5}, {"EDT", 5}, {"CST", 6}, {"CDT", 6},
                                   {"MST", 7}, {"PST", 8}, {"PDT", 8}};
    for (const Named& z : kZones)
        if (std::strcmp(zone, z.name) == 0) return z.hours;
    return 0;
}

}  // namespace

MailDate parse_mail_date(const std::string& full) {
    const std::string text = full.substr(0, 80);
    MailDate d;
    if (text.empty() || (!std::isdigit(static_cast<unsigned char>(text[0])) && text.find(',') == std::string::npos))
        return d;
    const std::size_t start = text.find_first_of("0123456789");
    if (start == std::string::npos) return d;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The widths in the scan, 15 and 31, leave room for the closing zero in these buffers; change
    // both together.
    char month[16] = {}, zone[32] = {};
    const int fields = std::sscanf(text.c_str() + start, "%d %15s %d %d:%d:%d %31s", &day, month, &year, &hour,
                                   &minute, &second, zone);
    // Six fields end with the seconds, and the zone is the seventh. With fewer, the untouched
    // all-zero date goes back.
    if (fields <= 5) return d;
    d.day = day;
    d.month = month_of(month, 0);
    d.year = year < 1900 ? year + 1900 : year;
    d.hour = hour;
    d.minute = minute;
    if (fields == 7) d.hour += zone_offset(zone);
    if (d.hour > 23) {
        d.hour -= 24;
        ++d.day;
    } else if (d.hour < 0) {
        // 02:00 with "+0900" gives hour -7, which becomes 17 on the day before.
        d.hour += 24;
        --d.day;
    }
    return d;
}
