// Dates of mail headers for the message lists: the parsed form (hour moved to GMT) and the
// oldest-first order of local lists and searches.
#pragma once

#include <string>
#include <vector>

struct MailDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;  // all 0 when not parsed
    friend auto operator<=>(const MailDate&, const MailDate&) = default;
};

// "Mon, 1 Jan 1996 23:30:00 -0500" → 1996-01-02 04:30. Texts without a leading digit or a
// ',' are not parsed; a date needs day, month, year and h:m:s (a zone is optional).
MailDate parse_mail_date(const std::string& text);

// Sorts items oldest first by key(item) (a MailDate); equal dates keep their order.
template <typename T, typename Key>
void sort_oldest_first(std::vector<T>& items, Key key);

#include <algorithm>
template <typename T, typename Key>
void sort_oldest_first(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}
