/*
 * Stores, looks up and clears mail passwords through libsecret's asynchronous calls, while its
 * callers see ordinary blocking functions. Each operation puts a Call on its stack, starts the
 * request with on_ready as callback and stays in wait_for, which keeps the program's messages and
 * the GLib main context running until the callback has set done. judged then turns an error into a
 * log line and a result. The migration runs the same store operation for each old mailbox password
 * before the mailbox file is written again.
 */
#include "mail/password_store.h"

#include "log/console_log.h"
#include "shell/message_loop.h"

#include <libsecret/secret.h>

#include <cctype>
#include <cstdint>
#include <functional>

namespace {

constexpr unsigned kDefaultTimeoutMs = 5 * 60 * 1000;  // long enough for an unlock prompt
unsigned g_timeout_ms = kDefaultTimeoutMs;

// A window that exists only to receive the message posted by on_ready. It is created on first use
// and again if it has been destroyed.
Hwnd wake_window() {
    static Hwnd w = 0;
    if (!is_window(w)) w = create_window("MailKeyringWake", "", 0, 0, [](Hwnd, unsigned, WParam, LParam) { return 0; });
    return w;
}

// Lives on the stack of the function that started the request, while libsecret holds a pointer to
// it. That function must therefore not return before done is set. judged frees error, and the
// lookup frees secret.
struct Call {
    bool done = false;
    GError* error = nullptr;
    gboolean ok = FALSE;
    gchar* secret = nullptr;
    std::function<void(GAsyncResult*, Call&)> finish;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->finish(result, *call);
    // Set after finish, so that whoever sees done also finds the result in place.
    call->done = true;
    post_message(wake_window(), WM_NULL, 0, 0);
}

// Runs the program's messages and the keyring's main-context events until the call ends.
void wait_for(Call& call, GCancellable* cancel) {
    const std::uint32_t deadline = get_tick_count() + g_timeout_ms;
    wake_window();
    while (!call.done) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (call.done) break;
        // The signed difference stays right when the tick counter wraps: with the deadline at 0x10
        // and the clock at 0xFFFFFFF0 it is -32, so not yet reached.
        if (static_cast<std::int32_t>(get_tick_count() - deadline) >= 0) {
            // Cancelling only asks for an early end. The callback still comes and writes to the
            // Call, so the loop below must wait for it, now blocking.
            g_cancellable_cancel(cancel);
            while (!call.done) g_main_context_iteration(nullptr, TRUE);
            break;
        }
        // Waits in slices of 50 ms, so the main context and the deadline are looked at again even
        // if no message arrives.
        route_messages_until([&] { return call.done; }, get_tick_count() + 50);
    }
}

// Ok means only that no error was reported. The callers still check ok or secret themselves.
KeyringResult judged(Call& call, const char* what) {
    if (call.error) {
        console_log(std::string("Mail: keyring ") + what + " failed: " + call.error->message);
        g_error_free(call.error);
        call.error = nullptr;
        return KeyringResult::Unavailable;
    }
    return KeyringResult::Ok;
}

std::string label_of(const char* protocol, const std::string& host, const std::string& user) {
    std::string p = protocol;
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "tvsuite: " + p + " " + user + "@" + host;
}

}  // namespace

KeyringResult keyring_store_password(const std::string& host, int port, const std::string& user,
                                     const std::string& password, const char* protocol) {
    Call call;
    call.finish = [](GAsyncResult* r, Call& c) { c.ok = secret_password_store_finish(r, &c.error); };
    GCancellable* cancel = g_cancellable_new();
    // The attributes protocol, server, user and port identify the entry. Lookup and clear must
    // pass the same four with the same types, or they will not find it. The label is only for
    // display.
    secret_password_store(SECRET_SCHEMA_COMPAT_NETWORK, SECRET_COLLECTION_DEFAULT, label_of(protocol, host, user).c_str(),
                          password.c_str(), cancel, on_ready, &call, "protocol", protocol, "server", host.c_str(),
                          "user", user.c_str(), "port", port, nullptr);
    wait_for(call, cancel);
    g_object_unref(cancel);
    const KeyringResult r = judged(call, "store");
    return r == KeyringResult::Ok && !call.ok ? KeyringResult::Unavailable : r;
}

KeyringResult keyring_lookup_password(const std::string& host, int port, const std::string& user,
                                      std::string& password, const char* protocol) {
    Call call;
    call.finish = [](GAsyncResult* r, Call& c) { c.secret = secret_password_lookup_finish(r, &c.error); };
    GCancellable* cancel = g_cancellable_new();
    secret_password_lookup(SECRET_SCHEMA_COMPAT_NETWORK, cancel, on_ready, &call, "protocol", protocol, "server",
                           host.c_str(), "user", user.c_str(), "port", port, nullptr);
    wait_for(call, cancel);
    g_object_unref(cancel);
    const KeyringResult r = judged(call, "lookup");
    if (r != KeyringResult::Ok) return r;
    // No error and no secret means that no entry matched. password is left unchanged on this and
    // on the error path.
    if (!call.secret) return KeyringResult::NotFound;
    password = call.secret;
    secret_password_free(call.secret);
    return KeyringResult::Ok;
}

KeyringResult keyring_clear_password(const std::string& host, int port, const std::string& user,
                                     const char* protocol) {
    Call call;
    call.finish = [](GAsyncResult* r, Call& c) { c.ok = secret_password_clear_finish(r, &c.error); };
    GCancellable* cancel = g_cancellable_new();
    secret_password_clear(SECRET_SCHEMA_COMPAT_NETWORK, cancel, on_ready, &call, "protocol", protocol, "server",
                          host.c_str(), "user", user.c_str(), "port", port, nullptr);
    wait_for(call, cancel);
    g_object_unref(cancel);
    const KeyringResult r = judged(call, "clear");
    // FALSE without an error means nothing was removed.
    return r == KeyringResult::Ok && !call.ok ? KeyringResult::NotFound : r;
}

int mailbox_passwords_migrate(std::vector<MailboxDef>& defs, const std::string& rc_path, int port) {
    int moved = 0;
    bool found = false;
    for (const MailboxDef& d : defs) found = found || !d.legacy_password.empty();
    // With no old password present the mailbox file is not rewritten.
    if (!found) return 0;
    for (const MailboxDef& d : defs) {
        if (d.legacy_password.empty()) continue;
        // A failed store does not stop the others and is not counted in the result.
        if (keyring_store_password(d.location, port, d.user, d.legacy_password) == KeyringResult::Ok) ++moved;
        else console_log("Mail: no keyring: the saved password of mailbox '" + d.name + "' is not kept");
    }
    // SECURITY: the scrambled form is reversible by anyone who reads the file; it goes.
    std::string error;
    if (!mailboxes_save(rc_path, defs, error)) console_log("Mail: " + error);
    return moved;
}

// 0 brings back the default.
void keyring_set_timeout_for_tests(unsigned ms) { g_timeout_ms = ms ? ms : kDefaultTimeoutMs; }
