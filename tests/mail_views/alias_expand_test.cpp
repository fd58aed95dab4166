// Alias expansion of the compose window's To and Cc fields.
#include "mail/alias_expand.h"

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

struct Case {
    const char* name;
    const char* aliases;  // ALIAS.RC text
    const char* field;
    List expected;
    const char* remembered;
};

// In the cycle row a leads to b and b leads back to a, which is dropped as already expanded, so
// b@y alone remains.
const Case kCases[] = {
    {"plain addresses stay", "", "a@x, b@y\nc@z", {"a@x", "b@y", "c@z"}, ""},
    {"a team of aliases", "team: anna, bob\nanna: anna@x\nbob: bob@y\n", "team", {"anna@x", "bob@y"}, "anna@x"},
    {"names without regard to case", "Team: anna@x\n", "TEAM", {"anna@x"}, "anna@x"},
    {"an alias of its own name expands once", "me: me\n", "me", {"me"}, "me"},
    {"a cycle ends", "a: b\nb: a, b@y\n", "a", {"b@y"}, "b"},
    {"an address given twice is sent once", "t: a@x, a@x\n", "t, a@x", {"a@x"}, ""},
    {"display names with commas stay whole", "d: \"Doe, John\" <jd@x>\n", "d", {"\"Doe, John\" <jd@x>"},
     "\"Doe, John\" <jd@x>"},
};

class AliasExpansion : public ::testing::TestWithParam<Case> {};

TEST_P(AliasExpansion, Expands) {
    const Case& c = GetParam();
    std::string remembered;
    EXPECT_EQ(expand_aliases(c.field, parse_aliases(c.aliases), &remembered), c.expected);
    EXPECT_EQ(remembered, c.remembered);
}

INSTANTIATE_TEST_SUITE_P(Cases, AliasExpansion, ::testing::ValuesIn(kCases), [](const auto& info) {
    // gtest takes only letters, digits and underscores in a test name, so "a cycle ends" becomes
    // a_cycle_ends. Case names must therefore differ in more than punctuation, as duplicates are
    // refused.
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(AliasExpansionLimit, AFanOutChainIsBounded) {
    // a0: a1, a1 / a1: a2, a2 ... doubles each round without the bound.
    std::string rc;
    // Line i names the next alias once and adds one address of its own, from "a0: a1, x0@h" to
    // "a39: a40, x39@h".
    for (int i = 0; i < 40; ++i) rc += "a" + std::to_string(i) + ": a" + std::to_string(i + 1) + ", x" +
                                       std::to_string(i) + "@h\n";
    const List out = expand_aliases("a0", parse_aliases(rc), nullptr);
    EXPECT_LE(out.size(), kAliasExpansionMax);
    EXPECT_EQ(out.front(), "a40");  // the end of the chain is no alias
    // The 40 addresses x0@h to x39@h and the unresolved a40 make 41, so kAliasExpansionMax has to
    // be at least that for this test to hold.
    EXPECT_EQ(out.size(), 41u);
}

}  // namespace
