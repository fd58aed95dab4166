/*
 * Runs one print job at a time as a chain of window messages. lpr_print_next takes a name off the
 * list and opens the connection; lpr_on_connected sends the queue and data file commands. File
 * data follows in lpr_on_send_data and its answer in lpr_on_data_answer, while clipboard text goes
 * out at once; both paths end in finish_job, which sends the control file. All steps share the
 * state g. Window messages can run during a wait and end the job or start another, so a step notes
 * job_id beforehand and touches g afterwards only if it still matches.
 */
#include "lpr/lpr_job.h"

#include "comm/comm.h"
#include "lpr/lpr_format.h"
#include "lpr/lpr_wire.h"
#include "log/console_log.h"
#include "shell/dialog_helpers.h"
#include "shell/file_helpers.h"
#include "shell/message_loop.h"
#include "socktbl/socktbl.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

constexpr std::uint32_t kConnectTimeoutMs = 60000;
constexpr std::size_t kFileBlock = 256;
constexpr std::size_t kClipboardBlock = 512;

// String-table entries of the job.
enum : int {
    kErrConnect = 307,
    kErrOpenFile = 313,
    kErrJobRefused = 375,
    kErrDataRefused = 376,
    kErrFileSize = 377,
    kErrDataCommand = 379,
    kErrControlCommand = 380,
};
const char* const kDaemon = "lpr daemon";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One state for the program, whichever dialog shows it.
struct LprState {
    Hwnd dialog = 0;
    LprDialogLink link;
    int slot = -1;
    bool binary = false;
    // Kept when the dialog closes; after 65535 it goes on with 0.
    std::uint16_t job_counter = 0;
    int local_port = kLprInitialLocalPort;
    // Names still to be printed; lpr_print_next takes one off the front each time.
    std::string file_list;
    std::uint32_t connect_timeout_ms = kConnectTimeoutMs;

    // The job under way.
    std::uint64_t job_id = 0;  // changes whenever a job starts or is abandoned
    // Set from comm_open until the connection is up or has failed; running takes over from there
    // until the job ends.
    bool connecting = false;
    bool running = false;
    LprFields fields;
    std::string current_file;
    std::optional<std::string> clipboard;  // the text of a clipboard job
    // A copy, since the user can switch the mode during the job, and the counted size and the
    // bytes sent must come from the same mode.
    bool job_binary = false;
    bool job_banner = true;
    unsigned job_number = 0;
    std::string data_file_name;
    File data_file;
    // The size announced to the server, which is also the most lpr_on_send_data will send.
    unsigned long data_size = 0;
    std::string reply;
};

LprState g;

// ---- small steps ----

std::string cut(std::string text, std::size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

bool clipboard_job() { return g.clipboard.has_value(); }

// True while the job that `id` names is still the one under way in a live dialog: a
// dialog closed (or a new job started) during a wait ends the old job silently.
bool still_current(std::uint64_t id) { return g.job_id == id && is_window(g.dialog); }

void set_status(const std::string& text) {
    if (g.link.status) g.link.status(text);
}

// Slot -1 stands for no connection, so closing twice does nothing the second time.
void close_slot() {
    if (g.slot >= 0) comm_close(g.slot);
    g.slot = -1;
}

void stop_connect_timer() {
    if (g.dialog) kill_timer(g.dialog, kLprConnectTimer);
    g.connecting = false;
}

// The job's end, whichever way: controls back, clipboard text and file released.
void end_job() {
    g.running = false;
    g.connecting = false;
    g.clipboard.reset();
    g.data_file.reset();
    if (g.link.job_controls) g.link.job_controls(true);
}

void log_server_text() {
    if (!g.reply.empty()) console_log(g.reply);
    g.reply.clear();
}

// Names still waiting stay in the list but are not started from here; the next Print goes on with
// them unless the list is cleared first.
void fail_job(int error_id) {
    show_error(g.dialog, false, error_id);
    log_server_text();
    close_slot();
    set_status("");
    end_job();
}

void fail_connection() {
    // Timer and slot go before the error is shown, so a late timer or failure message finds
    // connecting false and does not report the same failure again. The controls need no unlocking,
    // as they are locked only once connected.
    stop_connect_timer();
    close_slot();
    g.clipboard.reset();
    show_error(g.dialog, false, kErrConnect, kDaemon);
}

bool regular_file(const std::string& path) {
    // With the error code, a path that cannot be examined counts as no regular file instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// ---- the data file ----

bool send_clipboard_text(const std::string& data) {
    // 1200 bytes go out as 512, 512 and 176, with a chance for a waiting message after each block.
    for (std::size_t at = 0; at < data.size(); at += kClipboardBlock) {
        const std::size_t n = std::min(kClipboardBlock, data.size() - at);
        if (comm_write_blk(g.slot, data.data() + at, static_cast<int>(n)) < 0) return false;
        route_waiting_message();
    }
    return true;
}

int send_control_file();
void finish_job(int data_answer);

// A file job's data follows later (WM_LPR_SEND_DATA); a clipboard job's is sent here and the
// job finished. kLprAccepted when the data went out, or is about to, with the server's consent.
int send_data_file(std::uint64_t id) {
    unsigned long size = 0;
    std::string data;
    if (clipboard_job()) {
        data = lpr_clipboard_data(*g.clipboard, g.job_binary);
        // Counted after the conversion, because the server must be told the number of bytes that
        // really follow.
        size = data.size();
    } else {
        const auto counted = lpr_file_data_size(g.current_file, g.job_binary);
        if (!counted) {
            show_error(g.dialog, false, kErrFileSize);
            return kLprRefused;
        }
        size = *counted;
        g.data_file.reset(std::fopen(g.current_file.c_str(), "rb"));
        if (!g.data_file) {
            show_error(g.dialog, false, kErrOpenFile, g.current_file);
            return kLprRefused;
        }
    }
    // The byte 3 announces a data file: for 1200 bytes of job 1 on mx.test it is followed by "1200
    // dfA001mx.test".
    const std::string command = '\3' + std::to_string(size) + ' ' + g.data_file_name;
    const int answer = lpr_send_command(g.dialog, g.slot, command, g.reply);
    if (!still_current(id)) return kLprRefused;
    if (answer != kLprAccepted) {
        g.data_file.reset();
        show_error(g.dialog, false, kErrDataCommand);
        g.clipboard.reset();
        return kLprRefused;
    }
    lpr_drain(g.slot);
    if (!clipboard_job()) {
        g.data_size = size;
        // The file is sent from the message loop, so accepted means here only that the server
        // agreed to take it.
        post_message(g.dialog, WM_LPR_SEND_DATA, 0, 0);
        return kLprAccepted;
    }
    const bool sent = send_clipboard_text(data);
    if (!still_current(id)) return kLprRefused;
    g.clipboard.reset();
    int data_answer = kLprRefused;
    // The zero byte marks the end of the data, and the server answers only after it. If the text
    // did not go out whole, no answer is awaited and the job counts as refused.
    if (sent && comm_write_char(g.slot, '\0') == 1) data_answer = lpr_reply(g.dialog, g.slot, g.reply);
    if (!still_current(id)) return kLprRefused;
    finish_job(data_answer);
    return data_answer;
}

// ---- the control file ----

int send_control_file() {
    const std::uint64_t id = g.job_id;
    LprControlJob job;
    job.host = comm_local_host_name();
    job.user = g.fields.user;
    job.name = g.current_file;
    job.data_file_name = g.data_file_name;
    job.banner = g.job_banner;
    job.binary = g.job_binary;
    const auto lines = lpr_control_lines(job);
    // The size covers each line's letter, text and line feed, just as the loop below writes them:
    // Hmx and Pbob make 4 + 5 = 9 bytes.
    const std::string command = '\2' + std::to_string(lpr_control_file(lines).size()) + ' ' +
                                lpr_control_file_name(g.job_number, job.host);
    const int answer = lpr_send_command(g.dialog, g.slot, command, g.reply);
    if (!still_current(id)) return kLprRefused;
    if (answer != kLprAccepted) {
        show_error(g.dialog, false, kErrControlCommand);
        return kLprRefused;
    }
    lpr_drain(g.slot);
    for (const auto& line : lines) {
        const std::string text = line.letter + line.text;
        if (comm_write_blk(g.slot, text.data(), static_cast<int>(text.size())) < 0 ||
            comm_write_char(g.slot, '\n') < 0)
            return kLprRefused;
    }
    if (comm_write_char(g.slot, '\0') < 0) return kLprRefused;
    return lpr_reply(g.dialog, g.slot, g.reply);
}

// After the data file's answer: the control file, then the job is over.
void finish_job(int data_answer) {
    const std::uint64_t id = g.job_id;
    bool printed = false;
    if (data_answer == kLprAccepted) printed = send_control_file() == kLprAccepted;
    // If the job was replaced during the wait, g.slot belongs to the new one and must not be
    // closed here.
    if (!still_current(id)) return;
    close_slot();
    // The file is deleted only after the server has accepted both the data and the control file.
    if (printed && !clipboard_job() && g.link.delete_after && g.link.delete_after()) {
        delete_file(g.current_file);
        if (g.link.file_deleted) g.link.file_deleted();
    }
    set_status(printed ? "Printed OK" : "Error!");
    if (!printed) log_server_text();
    end_job();
    // Comes after end_job because lpr_print_next does nothing while a job is running. An error at
    // this stage does not stop the list; the next name is tried all the same.
    if (!g.file_list.empty()) post_message(g.dialog, WM_COMMAND, static_cast<WParam>(kLprNextCommand), 0);
}

}  // namespace

// ---- the dialog's side ----

void lpr_attach_dialog(Hwnd dialog, LprDialogLink link) {
    // There is one state for all dialogs, so a new one ends the job of the old one first.
    if (g.dialog && g.dialog != dialog) lpr_detach_dialog(g.dialog);
    g.dialog = dialog;
    g.link = std::move(link);
    g.file_list.clear();
    g.slot = -1;
}

void lpr_detach_dialog(Hwnd dialog) {
    // A dialog that was never attached, or was already replaced, must not end the current one's
    // job.
    if (dialog != g.dialog) return;
    stop_connect_timer();
    close_slot();
    // Steps still waiting further up the call stack see the changed number and return without
    // touching the state.
    ++g.job_id;
    // Done by hand instead of through end_job, which would call back into the controls of a
    // closing window.
    g.running = false;
    g.clipboard.reset();
    g.data_file.reset();
    g.dialog = 0;
    g.link = {};
}

Hwnd lpr_dialog_window() { return is_window(g.dialog) ? g.dialog : 0; }

void lpr_set_binary(bool binary) { g.binary = binary; }
bool lpr_binary() { return g.binary; }
bool lpr_job_running() { return g.running; }
bool lpr_busy() { return g.running || g.connecting; }
const std::string& lpr_file_list() { return g.file_list; }
void lpr_clear_file_list() { g.file_list.clear(); }
unsigned lpr_job_counter() { return g.job_counter; }

void lpr_print(std::optional<std::string> clipboard_text, const std::string& names) {
    if (g.running) return;
    if (clipboard_text) {
        g.clipboard = std::move(clipboard_text);
        // Replaces names still waiting from an earlier list.
        g.file_list = kLprClipboardName;
    } else if (g.file_list.empty()) {
        g.clipboard.reset();
        g.file_list = cut(names, kLprFileListMax);
    }
    lpr_print_next();
}

void lpr_print_dropped(const std::string& list) {
    if (g.running) return;  // a job is under way; its controls are locked too
    g.file_list.clear();
    lpr_print(std::nullopt, list);
}

void lpr_print_next() {
    if (g.running || !is_window(g.dialog)) return;
    const LprFields f = g.link.fields ? g.link.fields() : LprFields{};
    // Fixed here for the whole job: the controls are not locked until the connection is up, and
    // edits made meanwhile must not change the user or queue.
    g.fields = {cut(f.host, kLprHostMax), cut(f.queue, kLprQueueMax), cut(f.user, kLprUserMax)};
    // The name leaves the list even if the file cannot be opened, so the next try goes on with the
    // one after it. An empty list gives an empty name, which ends in the error below.
    g.current_file = cut(lpr_take_next_name(g.file_list), kLprFileNameMax);
    // The name "clipboard" is a clipboard job only when Print took the clipboard's text.
    if (g.clipboard && strcasecmp(g.current_file.c_str(), kLprClipboardName) != 0) g.clipboard.reset();
    if (!clipboard_job() && !regular_file(g.current_file)) {
        show_error(g.dialog, false, kErrOpenFile, g.current_file);
        return;
    }
    ++g.job_id;
    // Failed attempts move the port on as well, so two in a row never ask for the same one; 731 is
    // followed by 721.
    g.local_port = lpr_next_local_port(g.local_port);
    // Print is refused only while a job is running, so an earlier attempt may still be connecting;
    // it is dropped here.
    stop_connect_timer();
    close_slot();
    g.slot = comm_open(g.dialog, g.fields.host, kLprServerPort, g.local_port);
    if (g.slot < 0) {
        g.clipboard.reset();
        show_error(g.dialog, false, kErrConnect, kDaemon);
        return;
    }
    g.connecting = true;
    set_timer(g.dialog, kLprConnectTimer, g.connect_timeout_ms);
}

void lpr_on_connected(int slot) {
    // A message of an abandoned connection may name the slot number a new one now uses.
    if (slot != g.slot || !g.connecting || SGETSOCKETSTATUS(slot) != SLOT_CONNECTED) return;
    stop_connect_timer();
    // Only the closing is asked for from now on, as the job reads the server's answers itself.
    if (comm_async_mode()) comm_async_select(slot, g.dialog, FD_CLOSE);
    comm_set_no_delay(slot);
    const std::uint64_t id = g.job_id;
    // Set before the first wait, so that a Print arriving during it is refused.
    g.running = true;
    g.job_binary = g.binary;
    g.job_banner = g.link.banner ? g.link.banner() : true;
    if (g.link.job_controls) g.link.job_controls(false);
    set_status("Connected OK");
    lpr_drain(slot);
    // The byte 2 followed by the queue name asks the server to take a job for that queue.
    const int answer = lpr_send_command(g.dialog, slot, '\2' + g.fields.queue, g.reply);
    if (!still_current(id)) return;
    if (answer != kLprAccepted) {
        fail_job(kErrJobRefused);
        return;
    }
    set_status("Job accepted");
    lpr_drain(slot);
    // Taken only once the server has accepted the job, so a refused one uses up no number.
    g.job_number = ++g.job_counter;
    g.data_file_name = lpr_data_file_name(g.job_number, comm_local_host_name());
    set_status("Sending data...");
    lpr_drain(slot);
    // Refused is also returned when the job was abandoned during a wait; without the second test,
    // fail_job would then end a newer job.
    if (send_data_file(id) != kLprAccepted && still_current(id)) fail_job(kErrDataRefused);
}

void lpr_on_connect_failed(int slot) {
    // A slot that has a descriptor again belongs to a newer connection, so the old failure message
    // is ignored.
    if (slot == g.slot && g.connecting && SGETSOCKETSD(slot) == -1) fail_connection();
}

void lpr_on_connect_timer() {
    if (g.connecting) fail_connection();
    else if (g.dialog) kill_timer(g.dialog, kLprConnectTimer);
}

void lpr_on_closed(int slot) {
    // The job itself is not ended here; lpr_on_send_data finds no slot and reports the data as
    // refused.
    if (slot == g.slot) close_slot();
}

void lpr_on_socket_notify(int descriptor, LParam l) {
    if (g.slot < 0 || SGETSOCKETSD(g.slot) != descriptor) return;
    if (comm_notify_event(l) != FD_CONNECT) return;  // the job reads for itself
    if (comm_translate_notify(g.slot, l) == WM_COMM_FAILED) lpr_on_connect_failed(g.slot);
}

void lpr_on_send_data() {
    // A message left over from an abandoned job finds no open file or no running job.
    if (!g.data_file || !g.running) return;
    const std::uint64_t id = g.job_id;
    // The limit holds the data to the announced size even if the file has grown since it was
    // counted.
    LprDataReader reader(g.data_file.get(), g.job_binary, g.data_size);
    char block[kFileBlock];
    while (const std::size_t n = reader.read(block, sizeof block)) {
        if (comm_write_blk(g.slot, block, static_cast<int>(n)) < 0) {
            if (!still_current(id)) return;
            close_slot();
            console_log("lpr: comm_write_blk error!");
            break;  // the rest would not be sent anyway
        }
        pump_messages();
        // Must come before the next read: closing the dialog during the pump also closes the file
        // that reader still points to.
        if (!still_current(id)) return;
    }
    if (g.slot >= 0) {
        comm_write_char(g.slot, '\0');
        pump_messages();
        if (!still_current(id)) return;
    }
    g.data_file.reset();
    // With the connection gone there is nothing to wait for, and finish_job reports the error.
    const int answer = g.slot >= 0 ? lpr_reply(g.dialog, g.slot, g.reply) : kLprRefused;
    if (!still_current(id)) return;
    post_message(g.dialog, WM_LPR_DATA_ANSWER, static_cast<WParam>(answer), 0);
}

void lpr_on_data_answer(int answer) {
    if (!g.running || clipboard_job()) return;
    finish_job(answer);
}

void lpr_set_timeouts_for_tests(std::uint32_t reply_ms, std::uint32_t connect_ms) {
    lpr_set_reply_timeout_for_tests(reply_ms);
    // Zero brings back the normal 60 seconds.
    g.connect_timeout_ms = connect_ms == 0 ? kConnectTimeoutMs : connect_ms;
}

void lpr_reset_for_tests() {
    // Detaching first releases the timer, slot and file before the state is overwritten.
    if (g.dialog) lpr_detach_dialog(g.dialog);
    g = LprState{};
}
