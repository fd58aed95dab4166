/*
 * Looks up texts by number through load_string and compares them with expected literals: plain
 * entries, entries with escaped characters, and numbers that have no entry.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(StringTable, KnownEntries) {
    struct Case {
        int id;
        const char* text;
    } cases[] = {
        {100, "Tarnvik Internet Utilities"},
        {101, "Tarnvik Internet Utilities Message"},
        {102, "Tarnvik Internet Utilities Error"},
        {200, "Your console logfile has become quite large.  Do you want to erase it and start a new logfile?"},
        {203, "New mail has arrived!"},
        {301, "Unable to create message queue!"},
        {307, "Unable to connect to %s"},
        {384, "Unable to create directory: '%s'"},
    };
    // The id goes into the failure message because one line checks the whole table.
    for (const Case& c : cases) EXPECT_EQ(load_string(c.id), c.text) << c.id;
}

TEST(StringTable, EscapesAreTheCharactersTheyStandFor) {
    EXPECT_EQ(load_string(103), R"(..\browser\tvbrowse.exe)");
    EXPECT_EQ(load_string(502), "Content-Type: text/plain; charset=\"us-ascii\"\r\n");
    EXPECT_EQ(load_string(614), "257 \"");  // RFC 959: the directory in double quotes
    // Only the first eight characters are compared: four blanks of indent, then the command name.
    EXPECT_EQ(load_string(631).substr(0, 8), "    USER");
}

TEST(StringTable, UnknownIdsGiveEmptyText) {
    EXPECT_EQ(load_string(0), "");
    // 1505 stands for a positive number without an entry; like 0 and -1 it gives an empty string.
    EXPECT_EQ(load_string(505 + 1000), "");
    EXPECT_EQ(load_string(-1), "");
}

}  // namespace
