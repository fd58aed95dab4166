// TUNEBOX exports: the library's own state, the forwarding calls and the media-type lookups.
#include "tunebox/tunebox.h"

#include "tunebox/media_types.h"
#include "tunebox/tunebox_wire.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct State {
    uint32_t server_window = 0;
    int32_t start_count = 0;
    int32_t error_code = 0;
    char error_text[255] = {};  // up to 254 characters
};
// Belongs to the process that loaded the library; the calls that read or change it never contact
// the server.
State g_state;

std::vector<uint8_t> text_payload(const char* text) {
    std::string s = text ? text : "";
    // Leaves room for the terminating zero, so the payload never exceeds kMaxPayload.
    if (s.size() >= tunebox::kMaxPayload) s.resize(tunebox::kMaxPayload - 1);
    std::vector<uint8_t> p(s.begin(), s.end());
    p.push_back(0);
    return p;
}

// One synchronous request; 0 when nobody answers.
int32_t forward(int32_t message, int32_t wparam, std::vector<uint8_t> payload = {},
                int32_t lparam = 0, tunebox::Reply* reply_out = nullptr) {
    tunebox::Request r{message, wparam, lparam, std::move(payload)};
    auto reply = tunebox::call_server(r, tunebox::request_timeout_ms());
    // reply_out stays untouched here, so a caller's fresh Reply remains empty. The returned 0
    // looks the same as a server's answer of 0.
    if (!reply) return 0;
    if (reply_out) *reply_out = *reply;
    return reply->result;
}

// Device types 0-5 and their play and query messages.
constexpr int32_t kPlayMessage[6] = {1127, 1131, 1133, 1129, 1137, 1135};
// Each query number is its play number plus one: type 1 plays with 1131 and queries with 1132. The
// numbers do not rise with the device type, so they cannot be computed from it.
constexpr int32_t kQueryMessage[6] = {1128, 1132, 1134, 1130, 1138, 1136};

// The [mci extensions] names, one after the other with a zero after each, at most 255 bytes.
std::string extension_list(int32_t* count) {
    std::string list;
    *count = 0;
    for (const auto& entry : tunebox::media_extensions()) {
        // The zero counts too: after 251 bytes "wav" still fits and makes 255, after 252 it does
        // not. The first name that does not fit ends the list, even if a later one is shorter.
        if (list.size() + entry.first.size() + 1 > 255) break;
        list += entry.first;
        list += '\0';
        ++*count;
    }
    return list;
}

}  // namespace

extern "C" {

// Resets the count and the error but keeps the server window.
int32_t MCIINIT(void) {
    g_state.start_count = 1;
    g_state.error_code = 0;
    g_state.error_text[0] = '\0';
    return 0;
}

uint32_t MCISETHWND(uint32_t window) {
    g_state.server_window = window;
    return window;
}

int32_t MCIINCSTARTCNT(void) { return ++g_state.start_count; }
int32_t MCIDECSTARTCNT(void) { return --g_state.start_count; }
int32_t MCISTARTUP(void) { return g_state.start_count; }

int32_t MCISHUTDOWN(int32_t code) { return forward(TUNE_MSG_DESTROY, code); }

void MCISETERROR(int32_t code, const char* text) {
    g_state.error_code = code;
    // Copies at most 254 characters; a null text clears the stored one.
    std::strncpy(g_state.error_text, text ? text : "", sizeof g_state.error_text - 1);
    g_state.error_text[sizeof g_state.error_text - 1] = '\0';
}

// The code is returned even without a buffer, so a null buffer asks for the code alone.
int32_t MCIGETERROR(char* buffer, int32_t size) {
    if (buffer && size > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
        std::strncpy(buffer, g_state.error_text, static_cast<std::size_t>(size));
    }
    return g_state.error_code;
}

int32_t MCISOFTPLAY(int32_t number, const char* text) {
    return forward(TUNE_MSG_SOFTPLAY, number, text_payload(text));
}

// The first argument is ignored; number travels as wparam and value as lparam.
int32_t MCIINIPLAY(int32_t, int32_t number, int32_t value) {
    return forward(TUNE_MSG_INIPLAY, number, {}, value);
}

int32_t MCIFILEPLAY(const char* file_name) {
    return forward(TUNE_MSG_FILEPLAY, 0, text_payload(file_name));
}

int32_t MCIDEVCEPLAY(int32_t device_type, const char* text) {
    // Must come before the table lookup, which has entries for 0 to 5 only.
    if (device_type < 0 || device_type > 5) return TUNE_BAD_DEVICE;
    return forward(kPlayMessage[device_type], 0, text_payload(text));
}

// tunehost answers with the number of players running, whatever the device type or text.
int32_t MCIDEVCEQUERY(int32_t device_type, const char* text) {
    if (device_type < 0 || device_type > 5) return TUNE_BAD_DEVICE;
    return forward(kQueryMessage[device_type], 0, text_payload(text));
}

int32_t MCIDEVICECLOSE(int32_t number) { return forward(TUNE_MSG_DEVICECLOSE, number); }

// Sends the packed record as its raw 276 bytes, the exact size tunehost insists on. Only result is
// copied back, so the caller's other fields stay as they were.
int32_t MCIPROCESSFILE(TuneFileRequest* request) {
    if (!request) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    tunebox::Reply reply;
    const int32_t result = forward(TUNE_MSG_PROCESSFILE, 0,
                                   std::vector<uint8_t>(bytes, bytes + sizeof *request), 0, &reply);
    // Without an answer the payload is empty, which also leads to the else branch.
    if (reply.payload.size() == sizeof *request) {
        TuneFileRequest answered;
        std::memcpy(&answered, reply.payload.data(), sizeof answered);
        request->result = answered.result;
    } else {
        request->result = 0;  // nobody handled the file
    }
    return result;
}

int32_t MCIGETFILETYPECOUNT(int32_t number) { return forward(TUNE_MSG_FILETYPECOUNT, number); }

int32_t MCIGETFILETYPE(char* buffer) {
    tunebox::Reply reply;
    const int32_t result = forward(TUNE_MSG_FILETYPE, 0, {}, 0, &reply);
    if (buffer) {
        // At most 255 bytes are copied, so the zero written at n stays inside the 256-byte buffer.
        // Without an answer n is 0 and the caller gets an empty string.
        const std::size_t n = std::min(reply.payload.size(), std::size_t(TUNE_FILETYPE_SIZE - 1));
        if (n > 0) std::memcpy(buffer, reply.payload.data(), n);
        buffer[n] = '\0';
    }
    return result;
}

// Returns the length of the MIME type, not the type itself: 11 for "audio/x-wav", 0 when the
// extension is no media type.
int32_t MCICHECKFILE(const char* extension) {
    const std::string mime = tunebox::media_type_of(extension ? extension : "");
    return static_cast<int32_t>(std::min<std::size_t>(mime.size(), 144));
}

int32_t MCIEXTLIST(char* buffer, int32_t size) {
    int32_t count = 0;
    const std::string list = extension_list(&count);
    const int32_t total = static_cast<int32_t>(list.size());
    if (buffer && size > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
        // A smaller buffer gets just the first size bytes, while the return value still gives the
        // full length.
        std::memcpy(buffer, list.data(), std::min<std::size_t>(list.size(), std::size_t(size)));
    }
    // Without a buffer the count goes in the high 16 bits and the length in the low ones: "wav"
    // and "mp3" alone give 2 and 8, so 131080. With a buffer the same list returns 8. The length
    // is at most 255, so it never reaches the count's bits.
    if (!buffer || count == 0) return (count << 16) | (total & 0xFFFF);
    return total & 0xFFFF;
}

}  // extern "C"
