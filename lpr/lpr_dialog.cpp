/*
 * Ties the controls and window messages of the lpr dialog to the print job code. LPR receives the
 * messages: control commands go to on_command, while connection, timer and data messages pass
 * straight on to the job's handlers. The job reads and changes the controls through the callbacks
 * that link_to builds, which open_dialog registers before anything can be printed. The Print
 * button is kept in step with the fields, the clipboard box and the state of the job.
 */
#include "lpr/lpr_dialog.h"

#include "comm/comm.h"
#include "lpr/lpr_format.h"
#include "lpr/lpr_job.h"
#include "lpr/lpr_view.h"
#include "platform/clipboard.h"
#include "platform/dialog.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/ui_helpers.h"
#include "socktbl/socktbl.h"

#include <strings.h>

#include <filesystem>

namespace {

enum : int {
    kInfoNoHostName = 281,
    kInfoHostAndQueue = 280,
    kErrNoClipboardText = 374,
    kHelpContext = 375,
};

// The fields and buttons a job locks.
constexpr int kJobControls[] = {kLprHost, kLprFileName, kLprQueue, kLprUser, kLprDeleteAfter,
                                kLprBanner, kLprClipboard, kLprFiles};

std::string text_of(Hwnd dlg, int id) { return get_dlg_item_text(dlg, id); }

// The file name is not looked at here; something_to_print covers it, since a clipboard job has
// none.
bool job_fields_set(Hwnd dlg) {
    return !text_of(dlg, kLprHost).empty() && !text_of(dlg, kLprQueue).empty() && !text_of(dlg, kLprUser).empty();
}

// "&Print" changes only when its state must.
void set_print_enabled(Hwnd dlg, bool enabled) {
    if (is_dlg_item_enabled(dlg, kLprPrint) != enabled) enable_dlg_item(dlg, kLprPrint, enabled);
}

bool something_to_print(Hwnd dlg) {
    return !text_of(dlg, kLprFileName).empty() || is_dlg_button_checked(dlg, kLprClipboard);
}

// The text and binary buttons stay usable during a job. That does no harm to the data under way,
// because the job copies the mode once its connection is up.
void set_job_controls(Hwnd dlg, bool enabled) {
    for (int id : kJobControls) enable_dlg_item(dlg, id, enabled);
    if (!enabled) set_print_enabled(dlg, false);
    else set_print_enabled(dlg, something_to_print(dlg));
}

LprDialogLink link_to(Hwnd dlg) {
    LprDialogLink link;
    // The callbacks keep only the window handle and read the controls when called, so the job sees
    // the values of that moment, not those from when the dialog opened.
    link.fields = [dlg] { return LprFields{text_of(dlg, kLprHost), text_of(dlg, kLprQueue), text_of(dlg, kLprUser)}; };
    link.banner = [dlg] { return is_dlg_button_checked(dlg, kLprBanner); };
    link.delete_after = [dlg] { return is_dlg_button_checked(dlg, kLprDeleteAfter); };
    link.status = [dlg](const std::string& text) { set_dlg_item_text(dlg, kLprStatus, text); };
    link.job_controls = [dlg](bool enabled) { set_job_controls(dlg, enabled); };
    link.file_deleted = [dlg] {
        set_dlg_item_text(dlg, kLprFileName, "");
        // With several dropped files the box is read again after each one, so the files after a
        // deleted one are kept unless it is ticked again.
        check_dlg_button(dlg, kLprDeleteAfter, false);
    };
    return link;
}

// Newest first, hidden entries left out; the configured host selected when it is listed.
void fill_host_list(Hwnd dlg, const std::string& configured) {
    list_reset(dlg, kLprHost);
    int chosen = -1;
    for (HostEntry* h = SGETFIRSTHOST(); h; h = SGETNEXTHOST()) {
        if (h->hidden) continue;
        const int index = list_add(dlg, kLprHost, h->name);
        // Case is ignored, and the first match wins when a name is listed twice.
        if (chosen < 0 && strcasecmp(h->name, configured.c_str()) == 0) chosen = index;
    }
    if (chosen >= 0) list_select(dlg, kLprHost, chosen);
    else set_dlg_item_text(dlg, kLprHost, configured);
}

bool open_dialog(Hwnd dlg) {
    // The data and control file names are built from the local host name. The test comes before
    // lpr_attach_dialog, so the detach on WM_DESTROY finds a dialog the job code does not know and
    // leaves its state alone.
    if (comm_local_host_name().empty()) {
        show_message(dlg, MESSAGE_INFORMATION, kInfoNoHostName);
        destroy_window(dlg);
        return false;
    }
    lpr_attach_dialog(dlg, link_to(dlg));
    lpr_prepare_view(dlg, kLprHost);
    lpr_limit_text(dlg, kLprHost, kLprHostMax);
    lpr_limit_text(dlg, kLprQueue, kLprQueueMax);
    lpr_limit_text(dlg, kLprUser, kLprUserMax);
    lpr_limit_text(dlg, kLprFileName, kLprFileNameMax);
    const LprSettings& lpr = settings().lpr;
    set_dlg_item_text(dlg, kLprQueue, lpr.queue);
    set_dlg_item_text(dlg, kLprUser, lpr.username);
    check_dlg_button(dlg, kLprText, true);
    // The mode lives in the job's state and outlasts a closed dialog, so it has to be set back
    // together with the button.
    lpr_set_binary(false);
    check_dlg_button(dlg, kLprBanner, true);
    fill_host_list(dlg, lpr.host);
    enable_dlg_item(dlg, kLprPrint, false);
    return true;
}

void print(Hwnd dlg) {
    if (lpr_job_running()) return;
    if (is_dlg_button_checked(dlg, kLprClipboard)) {
        std::optional<std::string> text = get_clipboard_text();
        if (!text) {
            show_error(dlg, false, kErrNoClipboardText);
            return;
        }
        // The job gets the text as it is now; what is copied to the clipboard later does not
        // change it.
        lpr_print(std::move(text), "");
        return;
    }
    lpr_print(std::nullopt, text_of(dlg, kLprFileName));
}

void clipboard_toggled(Hwnd dlg) {
    // File and clipboard exclude each other, so the name goes whichever way the box was switched.
    // After unticking there is nothing left to print, hence the disabled button below.
    set_dlg_item_text(dlg, kLprFileName, "");
    if (is_dlg_button_checked(dlg, kLprClipboard)) {
        check_dlg_button(dlg, kLprDeleteAfter, false);
        if (job_fields_set(dlg)) set_print_enabled(dlg, true);
    } else {
        set_print_enabled(dlg, false);
    }
}

void choose_file(Hwnd dlg) {
    // lpr_print uses the name field only when no names are waiting. Without this, names left from
    // an earlier drop would be printed instead of the chosen file.
    lpr_clear_file_list();
    std::string path = app().data_dir + "/*.ps";
    if (!choose_open_file(dlg, path, "Print File Selection", "PostScript Files(*.ps)")) return;
    set_dlg_item_text(dlg, kLprFileName, path);
    if (job_fields_set(dlg)) set_print_enabled(dlg, true);
}

void files_dropped(Hwnd dlg, const char* paths) {
    if (lpr_job_running() || !paths) return;  // the running job's controls are locked too
    lpr_clear_file_list();
    const std::string list = lpr_dropped_file_list(paths);
    // The user may be empty here, unlike for the Print button; the control file then has no line
    // for it.
    if (text_of(dlg, kLprHost).empty() || text_of(dlg, kLprQueue).empty()) {
        show_message(dlg, MESSAGE_INFORMATION, kInfoHostAndQueue);
        return;
    }
    set_dlg_item_text(dlg, kLprFileName, list);
    lpr_print_dropped(list);
}

void on_command(Hwnd dlg, int id) {
    // This also runs for the command the job posts to itself, so the result of one dropped file
    // vanishes when the next one starts.
    set_dlg_item_text(dlg, kLprStatus, "");
    switch (id) {
    case kLprPrint: print(dlg); break;
    // Posted by the job when it ends with names still waiting, so the next file starts from the
    // message loop and not from inside the old job.
    case kLprNextCommand: lpr_print_next(); break;
    case kLprHelp: show_help_context(kHelpContext); break;
    case kLprFileName:
    case kLprHost:
    case kLprQueue:
    case kLprUser: set_print_enabled(dlg, job_fields_set(dlg) && something_to_print(dlg)); break;
    case kLprText: lpr_set_binary(false); break;
    case kLprBinary: lpr_set_binary(true); break;
    case kLprClipboard: clipboard_toggled(dlg); break;
    case kLprFiles: choose_file(dlg); break;
    case 2: destroy_window(dlg); break;  // Escape, the close button, the console's "close all"
    default: break;
    }
}

}  // namespace

// What wparam holds depends on the message: a slot number for the WM_COMM_ messages, a socket
// descriptor for WM_SOCKET_NOTIFY, the server's answer for WM_LPR_DATA_ANSWER.
LResult LPR(Hwnd dlg, unsigned message, WParam wparam, LParam lparam) {
    switch (message) {
    case WM_INITDIALOG: return open_dialog(dlg) ? 1 : 0;
    case WM_CLOSE: destroy_window(dlg); return 0;
    // Detaching closes the connection and abandons a job under way, so no callback reaches the
    // window afterwards.
    case WM_DESTROY: lpr_detach_dialog(dlg); return 0;
    case WM_COMMAND: on_command(dlg, command_id(wparam)); return 1;
    case WM_TIMER:
        if (wparam == kLprConnectTimer) lpr_on_connect_timer();
        return 0;
    case WM_COMM_FAILED: lpr_on_connect_failed(static_cast<int>(wparam)); return 0;
    case WM_DROPFILES: files_dropped(dlg, reinterpret_cast<const char*>(lparam)); return 0;
    case WM_COMM_CONNECTED: lpr_on_connected(static_cast<int>(wparam)); return 0;
    case WM_COMM_CLOSED: lpr_on_closed(static_cast<int>(wparam)); return 0;
    case WM_LPR_SEND_DATA: lpr_on_send_data(); return 0;
    case WM_LPR_DATA_ANSWER: lpr_on_data_answer(static_cast<int>(wparam)); return 0;
    case WM_SOCKET_NOTIFY: lpr_on_socket_notify(static_cast<int>(wparam), lparam); return 0;
    default: return 0;
    }
}

Hwnd lpr_open_dialog(Hwnd owner) {
    if (Hwnd open = lpr_dialog()) {
        show_window(open, SW_SHOWNORMAL);
        return open;
    }
    return create_modeless_dialog(owner, kLprDialog, LPR);
}

Hwnd lpr_dialog() { return lpr_dialog_window(); }
