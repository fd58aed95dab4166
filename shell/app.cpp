/*
 * Holds the shell's shared state and the tables of callbacks through which services are reached.
 * Each accessor returns a reference to a function-local static, built on first use, so hooks can
 * be registered in any order, even during static initialisation. Empty hooks are skipped.
 */
#include "shell/app.h"

#include <vector>

AppState& app() {
    static AppState state;
    return state;
}

ServiceHooks& service_hooks(ServiceKind kind) {
    // Indexed by ServiceKind, so a new kind needs a larger array.
    static ServiceHooks hooks[3];
    return hooks[static_cast<int>(kind)];
}

Hwnd service_window(ServiceKind kind) {
    const ServiceHooks& h = service_hooks(kind);
    if (!h.window) return 0;
    const Hwnd w = h.window();
    // A handle whose window has since been destroyed is reported as 0.
    return is_window(w) ? w : 0;
}

bool service_session_active(ServiceKind kind) {
    const ServiceHooks& h = service_hooks(kind);
    return h.session_active && h.session_active();
}

LprHooks& lpr_hooks() {
    static LprHooks hooks;
    return hooks;
}

ServerHooks& server_hooks() {
    static ServerHooks hooks;
    return hooks;
}

void switch_servers(bool ftp_on, bool rcp_on, bool smtp_on) {
    const ServerHooks& s = server_hooks();
    if (s.ftp) s.ftp(ftp_on);
    if (s.rcp) s.rcp(rcp_on);
    if (s.smtp) s.smtp(smtp_on);
}

FtpOptionHooks& ftp_option_hooks() {
    static FtpOptionHooks hooks;
    return hooks;
}

std::vector<std::function<Hwnd()>>& modeless_dialogs() {
    static std::vector<std::function<Hwnd()>> list;
    return list;
}

void register_modeless_dialog(std::function<Hwnd()> dialog) { modeless_dialogs().push_back(std::move(dialog)); }
