// Slot table result conventions, SCREATESOCKET's warnings, address parsing and the host cache.
#include "socktbl/socktbl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Tests the socket slot table, the dotted-address parser and the host cache through their plain
// function calls. Slots, cached hosts, the cache's walk cursor and the warning hook are shared by
// all callers, so the fixture resets them around its tests, and this vector collects what the hook
// receives. The parser is tested without the fixture because it only fills the caller's buffer.
// Its rules return in the cache tests, where text with four numeric parts becomes a resolved
// address and shorter text stays a name.
std::vector<std::pair<std::string, std::string>> warnings;  // text, caption

// Copies both texts, so the record does not depend on how long the caller's buffers live.
void record_warning(const char* text, const char* caption)
{
    warnings.emplace_back(text, caption);
}

// Sums the answers of ISSOCKET, so the count holds only while that returns exactly 0 or 1.
int live_slots()
{
    int n = 0;
    for (int slot = 0; slot < NPORTS; ++slot)
        n += ISSOCKET(slot);
    return n;
}

// Each test must destroy the slots it creates. TearDown reports leftovers and then empties the
// table, so one failing test does not disturb the next.
class Socktbl : public ::testing::Test {
protected:
    void SetUp() override
    {
        warnings.clear();
        SSETWARNINGPROC(record_warning);
        SFREEMPLIST();
    }
    void TearDown() override
    {
        // Counted before SINITSOCKETS, which would hide a leftover.
        EXPECT_EQ(live_slots(), 0) << "a test left a slot created";
        SINITSOCKETS();
        SSETWARNINGPROC(nullptr);
        SFREEMPLIST();
    }
};

// ---- slot table ----

TEST_F(Socktbl, InvalidSlotsAnswerEachGettersOwnConvention)
{
    // Slot 4 is the witness: its descriptor 9 must survive all the failing calls below.
    ASSERT_EQ(SCREATESOCKET(4, 7, nullptr, 0, SLOT_OUTGOING, 0, 9, 1), 1);
    for (int slot : {-1, 5, NPORTS, NPORTS + 83}) {  // 5: in range but empty
        SCOPED_TRACE(slot);
        EXPECT_EQ(ISSOCKET(slot), 0);
        // Numeric getters answer -1, while window, machine, configuration, alarm and flag answer
        // zero or null. Zero is also the starting alarm of a live slot, so only ISSOCKET tells the
        // two apart.
        EXPECT_EQ(SGETSOCKETSTATUS(slot), -1);
        EXPECT_EQ(SGETSOCKETSD(slot), -1);
        EXPECT_EQ(SGETSOCKETORIGIN(slot), -1);
        EXPECT_EQ(SGETSOCKETPORTNUM(slot), -1);
        EXPECT_EQ(SGETSOCKETMODE(slot), -1);
        EXPECT_EQ(SGETSOCKETWINDOW(slot), 0u);
        EXPECT_EQ(SGETSOCKETMACHINE(slot), nullptr);
        EXPECT_EQ(SGETSOCKETCONFIG(slot), 0u);
        EXPECT_EQ(SGETSOCKETALRM(slot), 0u);
        EXPECT_EQ(SGETSOCKETDPFLAG(slot), 0);

        // The mode setter differs from its neighbours: it answers -1 on failure and 0 on success,
        // where the others answer 0 and 1. A plain truth test on its result would read backwards.
        EXPECT_EQ(SSETSOCKETMODE(slot, 2), -1);
        EXPECT_EQ(SSETSOCKETWINDOW(slot, 1), 0);
        EXPECT_EQ(SSETSOCKETMACHINE(slot, nullptr), 0);
        EXPECT_EQ(SSETSOCKETCONFIG(slot, 1), 0);
        EXPECT_EQ(SSETSOCKETSTATUS(slot, 1), 0);
        EXPECT_EQ(SSETSOCKETSD(slot, 1), 0);
        EXPECT_EQ(SSETSOCKETALRM(slot, 1), 0);
        EXPECT_EQ(SSETSOCKETDPFLAG(slot, 1), 0);
        EXPECT_EQ(SDESTROYSOCKET(slot), 0);
    }
    EXPECT_EQ(SGETSOCKETSD(4), 9) << "failed calls on other slots left slot 4 alone";
    EXPECT_EQ(SDESTROYSOCKET(4), 1);
    // Only creation warns; getters, setters and destruction refuse silently.
    EXPECT_TRUE(warnings.empty());
}

TEST_F(Socktbl, CreatedSlotKeepsArgumentsAndStartsUnconnected)
{
    HostEntry* host = SHOSTADD("ftp.example.org");
    for (int slot : {0, 15}) {
        SCOPED_TRACE(slot);
        // The arguments are slot, window, host, configuration, origin, port, descriptor and mode.
        // The window value needs more than 16 bits and the configuration uses the top bit of 32,
        // so a narrower or signed field would show up here.
        ASSERT_EQ(SCREATESOCKET(slot, 0x10002, host, 0xDEADBEEF, SLOT_LISTENING, 2021, 11, 1), 1);
        EXPECT_EQ(ISSOCKET(slot), 1);
        EXPECT_EQ(SGETSOCKETWINDOW(slot), 0x10002u);
        EXPECT_EQ(SGETSOCKETMACHINE(slot), host);
        EXPECT_EQ(SGETSOCKETCONFIG(slot), 0xDEADBEEFu);
        EXPECT_EQ(SGETSOCKETORIGIN(slot), SLOT_LISTENING);
        EXPECT_EQ(SGETSOCKETPORTNUM(slot), 2021);
        EXPECT_EQ(SGETSOCKETSD(slot), 11);
        EXPECT_EQ(SGETSOCKETMODE(slot), 1);
        // A descriptor given at creation does not make the slot connected; the status has to be
        // set separately.
        EXPECT_EQ(SGETSOCKETSTATUS(slot), SLOT_NOT_CONNECTED);
        EXPECT_EQ(SGETSOCKETALRM(slot), 0u);
        EXPECT_EQ(SGETSOCKETDPFLAG(slot), 0);
        EXPECT_EQ(SDESTROYSOCKET(slot), 1);
        EXPECT_EQ(ISSOCKET(slot), 0);
        EXPECT_EQ(SDESTROYSOCKET(slot), 0) << "a destroyed slot is not a socket";
    }
}

TEST_F(Socktbl, SettersStoreAndAnswerTheirConvention)
{
    ASSERT_EQ(SCREATESOCKET(7, 1, nullptr, 0, SLOT_OUTGOING, 0, 3, 1), 1);
    HostEntry* host = SHOSTADD("10.1.2.3");

    EXPECT_EQ(SSETSOCKETWINDOW(7, 42), 1);
    EXPECT_EQ(SSETSOCKETMACHINE(7, host), 1);
    EXPECT_EQ(SSETSOCKETCONFIG(7, 5), 1);
    EXPECT_EQ(SSETSOCKETSTATUS(7, SLOT_CONNECTED), 1);
    // Afterwards SGETSOCKETSD answers -1, just as it does for an invalid slot, so that answer
    // alone does not mean the slot is free.
    EXPECT_EQ(SSETSOCKETSD(7, -1), 1);
    EXPECT_EQ(SSETSOCKETMODE(7, 2), 0);
    EXPECT_EQ(SSETSOCKETALRM(7, 0xFFFFFFF0u), 1);
    EXPECT_EQ(SSETSOCKETDPFLAG(7, 1), 1);

    EXPECT_EQ(SGETSOCKETWINDOW(7), 42u);
    EXPECT_EQ(SGETSOCKETMACHINE(7), host);
    EXPECT_EQ(SGETSOCKETCONFIG(7), 5u);
    EXPECT_EQ(SGETSOCKETSTATUS(7), SLOT_CONNECTED);
    EXPECT_EQ(SGETSOCKETSD(7), -1) << "a closed descriptor is still a valid slot";
    EXPECT_EQ(ISSOCKET(7), 1);
    EXPECT_EQ(SGETSOCKETMODE(7), 2);
    EXPECT_EQ(SGETSOCKETALRM(7), 0xFFFFFFF0u);
    EXPECT_EQ(SGETSOCKETDPFLAG(7), 1);
    EXPECT_EQ(SDESTROYSOCKET(7), 1);
}

TEST_F(Socktbl, CreateRefusesWithWarningBox)
{
    ASSERT_EQ(SCREATESOCKET(3, 77, nullptr, 0, SLOT_OUTGOING, 0, 5, 1), 1);
    struct Case {
        int slot;
        const char* text;
        const char* caption;
    };
    // The caption for a negative slot is all lower case, unlike the other two, and the comparison
    // is exact.
    const Case cases[] = {
        {-1, "Invalid socket ID (<0)", "createsocket"},
        {NPORTS, "Invalid socket ID (>=NPORTS)", "CreateSocket"},
        {3, "socket 3 in use!", "CreateSocket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // Cleared for each case so that a size of 1 means this call warned exactly once.
        warnings.clear();
        EXPECT_EQ(SCREATESOCKET(c.slot, 1, nullptr, 0, SLOT_LISTENING, 21, 6, 1), 0);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].first, c.text);
        EXPECT_EQ(warnings[0].second, c.caption);
    }
    // The refused call passed window 1 and descriptor 6; finding 77 and 5 shows that nothing was
    // overwritten.
    EXPECT_EQ(SGETSOCKETWINDOW(3), 77u) << "the occupied slot keeps its record";
    EXPECT_EQ(SGETSOCKETSD(3), 5);
    EXPECT_EQ(SDESTROYSOCKET(3), 1);
}

TEST_F(Socktbl, WarningWithoutHookGoesToStandardError)
{
    // Without a hook the warning is written as caption, colon, text and newline.
    SSETWARNINGPROC(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SCREATESOCKET(NPORTS, 1, nullptr, 0, SLOT_OUTGOING, 0, 1, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CreateSocket: Invalid socket ID (>=NPORTS)\n");
}

TEST_F(Socktbl, InitEmptiesEverySlot)
{
    for (int slot : {0, 8, 15})
        ASSERT_EQ(SCREATESOCKET(slot, 1, nullptr, 0, SLOT_OUTGOING, 0, slot, 1), 1);
    // These slots are deliberately not destroyed one by one, since SINITSOCKETS alone has to free
    // them.
    EXPECT_EQ(SINITSOCKETS(), 1);
    EXPECT_EQ(live_slots(), 0);
    EXPECT_EQ(SCREATESOCKET(8, 1, nullptr, 0, SLOT_OUTGOING, 0, 1, 1), 1) << "the slot is free again";
    EXPECT_EQ(SDESTROYSOCKET(8), 1);
}

// ---- PARSE_IPADDR ----

TEST(ParseIpAddr, Table)
{
    struct Case {
        const char* text;
        int count;
        std::array<unsigned char, 4> bytes;  // the first `count` are checked
    };
    // Parts keep only their low eight bits: 300 becomes 300 - 256 = 44, and 257 becomes 1. An
    // empty part counts as 0, and text after the fourth part is ignored, letters included, as long
    // as the whole has at most 20 characters. A letter, sign or space within the first four parts
    // gives -1.
    const Case cases[] = {
        {"192.168.1.20", 4, {192, 168, 1, 20}},
        {"10.0.0.300", 4, {10, 0, 0, 44}},
        {"256.257.0.1", 4, {0, 1, 0, 1}},
        {"1..3.4", 4, {1, 0, 3, 4}},
        {"1.2.3.", 4, {1, 2, 3, 0}},
        {"1.2.3.4.5", 4, {1, 2, 3, 4}},
        {"1.2.3.4.mail", 4, {1, 2, 3, 4}},
        {"100.100.100.100.1000", 4, {100, 100, 100, 100}},  // 20 characters
        {"100.100.100.100.10000", -1, {}},                  // 21 characters
        {"7", 1, {7}},
        {"", 1, {0}},
        {"10.1", 2, {10, 1}},
        {"host.example.com", -1, {}},
        {"1.2.3x.4", -1, {}},
        {"-1.2.3.4", -1, {}},
        {" 1.2.3.4", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No expected byte equals 0xAA, so a byte the parser failed to write, even one expected to
        // be 0, is noticed.
        unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        const int count = PARSE_IPADDR(c.text, out);
        ASSERT_EQ(count, c.count);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(out[i], c.bytes[static_cast<std::size_t>(i)]) << "byte " << i;
    }
}

// ---- host cache ----

std::array<unsigned char, 4> address_bytes(const HostEntry* e)
{
    std::array<unsigned char, 4> b{};
    // Copies the address in memory order, so the first byte is the first part of the dotted text
    // whatever the machine's byte order.
    std::memcpy(b.data(), &e->address, 4);
    return b;
}

// Lists names newest first. It moves the cache's single cursor, so it must not be called in the
// middle of another walk.
std::vector<std::string> cached_names()
{
    std::vector<std::string> names;
    for (HostEntry* e = SGETFIRSTHOST(); e; e = SGETNEXTHOST())
        names.emplace_back(e->name);
    return names;
}

TEST_F(Socktbl, NameAddedOnceWhateverItsCase)
{
    HostEntry* e = SHOSTADD("News.Example.NET");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "News.Example.NET");
    EXPECT_EQ(e->state, HOST_NAME_ONLY);
    EXPECT_EQ(e->address, 0u);
    EXPECT_EQ(e->hidden, 0);
    // Names match without regard to case, and the entry keeps its first spelling.
    EXPECT_EQ(SHOSTADD("news.example.net"), e);
    EXPECT_EQ(SHOSTADD("NEWS.EXAMPLE.NET"), e);
    EXPECT_EQ(cached_names(), std::vector<std::string>{"News.Example.NET"});
}

TEST_F(Socktbl, DottedAddressIsResolvedAndMatchedByItsBytes)
{
    HostEntry* e = SHOSTADD("10.0.0.300");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "10.0.0.300");
    EXPECT_EQ(e->state, HOST_RESOLVED);
    EXPECT_EQ(address_bytes(e), (std::array<unsigned char, 4>{10, 0, 0, 44}));
    EXPECT_EQ(SHOSTADD("10.0.0.44"), e) << "another spelling of the same four bytes";
    EXPECT_NE(SHOSTADD("10.0.0.45"), e);
    EXPECT_NE(SHOSTADD("10.0"), e) << "fewer than four parts is a name";
    EXPECT_EQ(SHOSTADD("10.0")->state, HOST_NAME_ONLY);
}

TEST_F(Socktbl, DottedAddressFindsTheNamedEntryHoldingIt)
{
    // The match goes by address alone: an entry still marked as name only is found as well.
    for (int16_t state : {int16_t{HOST_RESOLVED}, int16_t{HOST_NAME_ONLY}}) {
        SCOPED_TRACE(state);
        // Without this the second round would get back the first round's entry, with its address
        // already filled in.
        SFREEMPLIST();
        HostEntry* named = SHOSTADD("mail.example.com");
        ASSERT_NE(named, nullptr);
        const unsigned char stored[4] = {192, 0, 2, 25};  // as the resolver stores it in place
        // Writes into the cached record itself, as SHOSTADD returns a pointer to the live entry.
        std::memcpy(&named->address, stored, 4);
        named->state = state;
        EXPECT_EQ(SHOSTADD("192.0.2.25"), named);
        EXPECT_EQ(cached_names().size(), 1u);
    }
}

TEST_F(Socktbl, IterationIsNewestFirstAndStaysAtNullAfterTheEnd)
{
    EXPECT_EQ(SGETFIRSTHOST(), nullptr);
    EXPECT_EQ(SGETNEXTHOST(), nullptr);

    HostEntry* a = SHOSTADD("alpha");
    HostEntry* b = SHOSTADD("192.0.2.1");
    HostEntry* c = SHOSTADD("gamma");
    SHOSTADD("ALPHA");  // already there: no new entry, order unchanged
    // Entry numbers rise by one with each new host, whether name or address.
    EXPECT_EQ(b->entry_number, a->entry_number + 1);
    EXPECT_EQ(c->entry_number, b->entry_number + 1);

    EXPECT_EQ(SGETFIRSTHOST(), c);
    EXPECT_EQ(SGETNEXTHOST(), b);
    EXPECT_EQ(SGETNEXTHOST(), a);
    // New entries go in at the head, so the oldest one ends the list.
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(SGETNEXTHOST(), nullptr);
    EXPECT_EQ(SGETNEXTHOST(), nullptr);
    EXPECT_EQ(SGETFIRSTHOST(), c) << "a new walk starts again at the newest";
}

TEST_F(Socktbl, FreeEmptiesTheCacheAndItsCursor)
{
    SHOSTADD("one");
    SHOSTADD("two");
    ASSERT_NE(SGETFIRSTHOST(), nullptr);
    SFREEMPLIST();
    // Asked before SGETFIRSTHOST, which would reset the cursor. The cursor stood on an entry that
    // is now freed, so SFREEMPLIST has to clear it. Pointers obtained earlier are no longer usable
    // either.
    EXPECT_EQ(SGETNEXTHOST(), nullptr);
    EXPECT_EQ(SGETFIRSTHOST(), nullptr);
    HostEntry* again = SHOSTADD("one");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(cached_names(), std::vector<std::string>{"one"});
}

TEST_F(Socktbl, NullHostIsRefusedAndLongHostCut)
{
    EXPECT_EQ(SHOSTADD(nullptr), nullptr);
    EXPECT_EQ(SGETFIRSTHOST(), nullptr);

    const std::string fits(127, 'h');
    EXPECT_EQ(std::string(SHOSTADD(fits.c_str())->name), fits);

    // 127 + 12 = 139 characters, of which the first 127 are kept.
    const std::string long_name = std::string(127, 'x') + ".example.org";
    HostEntry* e = SHOSTADD(long_name.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), long_name.substr(0, 127));
    EXPECT_EQ(SHOSTADD(long_name.c_str()), e) << "the same long text finds its cut entry";
    // One entry for the name that fits and one for the cut name; a lookup comparing the full text
    // with the cut one would have added a third.
    EXPECT_EQ(cached_names().size(), 2u);
}

}  // namespace
