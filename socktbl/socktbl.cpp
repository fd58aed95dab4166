// The socket-slot table and the host cache: one data area for the whole program,
// used from the main thread only, so no locks.
#include "socktbl/socktbl.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Holds the slot table as an array of pointers, where a null pointer means the slot is free, and
// the host cache as a linked list with one shared cursor for walking it. The exported functions
// that take a slot number look it up through slot_record, which turns both an out-of-range number
// and an empty slot into null, so one test covers both. SHOSTADD parses its text with PARSE_IPADDR
// and then searches by address or by name before it links a new entry. Slot records and host
// entries are zero-filled heap blocks, freed by release_slot and SFREEMPLIST.
constexpr std::size_t kMaxAddressText = 20;  // longer texts are never taken as an address
constexpr int kAddressParts = 4;

std::array<SocketSlot*, NPORTS> slots{};

HostEntry* host_list = nullptr;  // newest first
// Position of the one walk that SGETFIRSTHOST starts and SGETNEXTHOST continues. A second walk
// started inside the first moves this same cursor.
HostEntry* host_cursor = nullptr;
int host_counter = 0;

void warn_on_stderr(const char* text, const char* caption)
{
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

SocktblWarningProc warning_proc = warn_on_stderr;

void warn(const char* text, const char* caption)
{
    warning_proc(text, caption);
}

bool in_range(int slot)
{
    return slot >= 0 && slot < NPORTS;
}

// The record of a valid slot, or null when the slot is not a socket.
SocketSlot* slot_record(int slot)
{
    return in_range(slot) ? slots[static_cast<std::size_t>(slot)] : nullptr;
}

// The caller must have checked the range. Only the record is freed: the descriptor in sd is a
// plain number here and is not closed. A free slot is fine, because free accepts null.
void release_slot(int slot)
{
    std::free(slots[static_cast<std::size_t>(slot)]);
    slots[static_cast<std::size_t>(slot)] = nullptr;
}

// Cuts the host text to what fits the name field, so lookups compare what is stored.
std::string host_key(const char* host)
{
    return std::string(std::string_view(host).substr(0, HOST_NAME_SIZE - 1));
}

// The address is stored in network byte order, so its bytes in memory have the order of the dotted
// text and can be compared directly. An entry added by name is found here too once a caller has
// stored its address.
HostEntry* find_by_address(const unsigned char bytes[4])
{
    for (HostEntry* e = host_list; e; e = e->next) {
        if (std::memcmp(&e->address, bytes, sizeof e->address) == 0)
            return e;
    }
    return nullptr;
}

HostEntry* find_by_name(const std::string& name)
{
    for (HostEntry* e = host_list; e; e = e->next) {
        if (strcasecmp(e->name, name.c_str()) == 0)
            return e;
    }
    return nullptr;
}

// A zero-filled entry named and numbered, linked at the head; state HOST_NAME_ONLY.
HostEntry* add_host(const std::string& name)
{
    auto* e = static_cast<HostEntry*>(std::calloc(1, sizeof(HostEntry)));
    if (!e)
        return nullptr;
    // The name may fill 127 of the 128 bytes. It is copied without a terminator, which the zero
    // fill supplies, so the text must already be cut by host_key.
    e->state = HOST_NAME_ONLY;
    std::memcpy(e->name, name.data(), name.size());
    e->entry_number = static_cast<int16_t>(++host_counter);
    e->next = host_list;
    host_list = e;
    return e;
}

// One dotted part: digits only (none is 0), value reduced to its low 8 bits.
bool parse_part(std::string_view part, unsigned char& out)
{
    // Masking at each step gives the same low 8 bits as masking at the end and keeps a long part
    // from overflowing: "300" goes 3, 30, 300 and ends as 44.
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return false;
        value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFu;
    }
    out = static_cast<unsigned char>(value);
    return true;
}

}  // namespace

extern "C" {

int SINITSOCKETS(void)
{
    // Freeing a null pointer does nothing, so this works for the first call on an empty table as
    // well as for a later reset.
    for (int slot = 0; slot < NPORTS; ++slot)
        release_slot(slot);
    return 1;
}

int ISSOCKET(int slot)
{
    return slot_record(slot) ? 1 : 0;
}

int SCREATESOCKET(int slot, uint32_t window, HostEntry* machine, uint32_t config, int origin,
                  int port_number, int sd, int mode)
{
    // The range is tested here although slot_record would also answer null, because null from
    // slot_record means "free" further down and the slot number then indexes the array.
    if (slot < 0) {
        warn("Invalid socket ID (<0)", "createsocket");
        return 0;
    }
    if (slot >= NPORTS) {
        warn("Invalid socket ID (>=NPORTS)", "CreateSocket");
        return 0;
    }
    if (slot_record(slot)) {
        char text[32];
        std::snprintf(text, sizeof text, "socket %d in use!", slot);
        warn(text, "CreateSocket");
        return 0;
    }
    auto* s = static_cast<SocketSlot*>(std::calloc(1, sizeof(SocketSlot)));
    if (!s) {
        warn("Memory allocation error!", "SsetSocket()");
        return 0;
    }
    // Status, alarm and dp_flag are not set here: the zero fill leaves the slot at
    // SLOT_NOT_CONNECTED with no deadline and no pending data. The machine pointer is stored as
    // given, so the entry must outlive its use through the slot.
    s->window = window;
    s->machine = machine;
    s->config = config;
    s->origin = origin;
    s->port_number = port_number;
    s->sd = sd;
    s->mode = mode;
    slots[static_cast<std::size_t>(slot)] = s;
    return 1;
}

int SDESTROYSOCKET(int slot)
{
    if (!slot_record(slot))
        return 0;
    release_slot(slot);
    return 1;
}

uint32_t SGETSOCKETWINDOW(int slot)
{
    // A result of 0 can mean a free slot or a slot whose window is 0; ISSOCKET tells them apart.
    const SocketSlot* s = slot_record(slot);
    return s ? s->window : 0;
}

int SSETSOCKETWINDOW(int slot, uint32_t window)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->window = window;
    return 1;
}

HostEntry* SGETSOCKETMACHINE(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->machine : nullptr;
}

int SSETSOCKETMACHINE(int slot, HostEntry* machine)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->machine = machine;
    return 1;
}

uint32_t SGETSOCKETCONFIG(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->config : 0;
}

int SSETSOCKETCONFIG(int slot, uint32_t config)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->config = config;
    return 1;
}

int SGETSOCKETSTATUS(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->status : -1;
}

int SSETSOCKETSTATUS(int slot, int status)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->status = status;
    return 1;
}

int SGETSOCKETSD(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->sd : -1;
}

int SSETSOCKETSD(int slot, int sd)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->sd = sd;
    return 1;
}

int SGETSOCKETORIGIN(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->origin : -1;
}

int SGETSOCKETPORTNUM(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->port_number : -1;
}

int SGETSOCKETMODE(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->mode : -1;
}

// Unlike the other setters: 0 on success, -1 when the slot is not a socket.
int SSETSOCKETMODE(int slot, int mode)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return -1;
    s->mode = mode;
    return 0;
}

uint32_t SGETSOCKETALRM(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->alarm : 0;
}

int SSETSOCKETALRM(int slot, uint32_t deadline)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->alarm = deadline;
    return 1;
}

int SGETSOCKETDPFLAG(int slot)
{
    const SocketSlot* s = slot_record(slot);
    return s ? s->dp_flag : 0;
}

int SSETSOCKETDPFLAG(int slot, int flag)
{
    SocketSlot* s = slot_record(slot);
    if (!s)
        return 0;
    s->dp_flag = flag;
    return 1;
}

void SSETWARNINGPROC(SocktblWarningProc proc)
{
    // The pointer is never left null, so warn can call it without a test.
    warning_proc = proc ? proc : warn_on_stderr;
}

HostEntry* SHOSTADD(const char* host)
{
    if (!host)
        return nullptr;
    unsigned char bytes[kAddressParts] = {};
    // The lookup uses the cut text too. With the full text, a name over 127 characters would never
    // match its stored form and each call would add another entry.
    const std::string name = host_key(host);
    // Only a text with four numeric parts counts as an address: "10.1" parses to 2 parts and is
    // cached as a name.
    if (PARSE_IPADDR(host, bytes) == kAddressParts) {
        if (HostEntry* found = find_by_address(bytes))
            return found;
        HostEntry* e = add_host(name);
        if (e) {
            // The address is already known from the text, so the entry is resolved at once, while
            // a named host stays at HOST_NAME_ONLY until a caller fills it in.
            std::memcpy(&e->address, bytes, sizeof e->address);
            e->state = HOST_RESOLVED;
        }
        return e;
    }
    if (HostEntry* found = find_by_name(name))
        return found;
    return add_host(name);
}

HostEntry* SGETFIRSTHOST(void)
{
    host_cursor = host_list;
    return host_cursor;
}

HostEntry* SGETNEXTHOST(void)
{
    // At the end the cursor stays null, so further calls keep answering null until SGETFIRSTHOST
    // restarts the walk. Hosts added during a walk go in at the head and are not visited by it.
    if (host_cursor)
        host_cursor = host_cursor->next;
    return host_cursor;
}

void SFREEMPLIST(void)
{
    // Pointers handed out earlier, including those stored in slots, must not be used after this.
    // The entry counter is not reset, so numbering goes on from the last value.
    HostEntry* e = host_list;
    host_list = nullptr;
    host_cursor = nullptr;
    while (e) {
        // The link has to be read before the entry that holds it is freed.
        HostEntry* older = e->next;
        std::free(e);
        e = older;
    }
}

int PARSE_IPADDR(const char* text, unsigned char out[4])
{
    if (!text || !out)
        return -1;
    std::string_view rest(text);
    if (rest.size() > kMaxAddressText)
        return -1;
    int count = 0;
    for (;;) {
        // Without a further dot the find gives npos, and substr then takes the whole rest. An
        // empty text is therefore one empty part with the value 0, and the result is 1.
        const std::size_t dot = rest.find('.');
        if (!parse_part(rest.substr(0, dot), out[count]))
            return -1;
        ++count;
        // Stopping at the fourth part keeps the index into out within 0 to 3.
        if (count == kAddressParts || dot == std::string_view::npos)
            return count;
        rest.remove_prefix(dot + 1);
    }
}

}  // extern "C"
