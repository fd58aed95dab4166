// Start-up and shut-down of the layer, and the state other parts of the program read.
#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "platform/msgbox.h"
#include "platform/strings.h"
#include "log/console_log.h"
#include "socktbl/socktbl.h"

#include <unistd.h>

#include <climits>

namespace {

// Brings the layer up and down and keeps the dispatch mode, host name and local address that
// others read through the accessors. Start-up clears the address, which stays unknown until
// note_local_address supplies one.
constexpr int kProgramCaption = 100;
constexpr std::size_t kHostNameMax = 255;

bool g_async = false;
std::string g_host_name;
std::array<std::uint8_t, 4> g_local_ip{};
bool g_local_ip_known = false;

}  // namespace

void comm_set_async(bool async) { g_async = async; }
bool comm_async_mode() { return g_async; }
const std::string& comm_local_host_name() { return g_host_name; }
std::array<std::uint8_t, 4> comm_local_ip() { return g_local_ip; }
bool comm_local_ip_known() { return g_local_ip_known; }

void comm_internal::note_local_address(const std::array<std::uint8_t, 4>& address) {
    // The first address that is not all zeros wins and is logged once; later ones are ignored
    // until comm_startup clears the flag.
    if (g_local_ip_known || address == g_local_ip || address == std::array<std::uint8_t, 4>{}) return;
    g_local_ip = address;
    g_local_ip_known = true;
    console_logf("Local IP address is %u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

namespace {

std::string query_host_name() {
    // The array is zeroed and gethostname gets one byte less than its size, so the text stays
    // terminated even if the name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string text(name);
    if (text.size() > kHostNameMax) text.resize(kHostNameMax);
    return text;
}

}  // namespace

int comm_startup() {
    console_log(g_async ? "Notification: async" : "Notification: sync");
    g_local_ip = {};
    g_local_ip_known = false;
    g_host_name = query_host_name();
    if (!SINITSOCKETS()) {
        message_box(0, "Memory initialization error!", load_string(kProgramCaption), MB_OK | MB_ICONSTOP);
        return 0;
    }
    return 1;
}

void comm_shutdown() {
    // Slots are closed while the socket table still exists, since ISSOCKET and comm_close need it;
    // SFREEMPLIST therefore comes last.
    for (int slot = 0; slot < NPORTS; ++slot)
        if (ISSOCKET(slot)) comm_close(slot);
    comm_internal::notify_forget_all();
    comm_internal::forget_host_lookups();
    SFREEMPLIST();
}
