// The lpr client's print jobs (RFC 1179): one connection to port 515 of the print server
// per job, from the next reserved local port, carrying a data file and then a control
// file. The jobs run for the lpr dialog and report to it through LprDialogLink; the dialog
// hands them the window messages listed below.
#pragma once

#include "platform/window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Private messages of the lpr dialog.
enum : unsigned {
    WM_LPR_SEND_DATA = 1546,    // send the current file's data
    WM_LPR_DATA_ANSWER = 1547,  // wParam: the server's answer to the data file
};
inline constexpr int kLprNextCommand = 10712;  // print the next name of the file list
inline constexpr unsigned kLprConnectTimer = 9;

struct LprFields {
    std::string host;
    std::string queue;
    std::string user;
};

// What a job reads from and shows in its dialog.
struct LprDialogLink {
    std::function<LprFields()> fields;
    std::function<bool()> banner;        // "Print &Banner" checked
    std::function<bool()> delete_after;  // "&Delete After" checked
    std::function<void(const std::string&)> status;
    std::function<void(bool enabled)> job_controls;  // false while a job runs
    std::function<void()> file_deleted;              // the printed file was deleted
};

// Binds the jobs to a new dialog: the file list is emptied, no connection.
void lpr_attach_dialog(Hwnd dialog, LprDialogLink link);
// The dialog goes: its connection, timer, file and clipboard text are dropped.
void lpr_detach_dialog(Hwnd dialog);
Hwnd lpr_dialog_window();

void lpr_set_binary(bool binary);
bool lpr_binary();
bool lpr_job_running();
// A job is connecting or running.
bool lpr_busy();
const std::string& lpr_file_list();
void lpr_clear_file_list();

// Print: a clipboard job when clipboard_text is set, else the names of the file list or,
// when it is empty, of `names` (the file name field).
void lpr_print(std::optional<std::string> clipboard_text, const std::string& names);
// Dropped files become the file list, which is then printed.
void lpr_print_dropped(const std::string& list);
// Command 10712: the next name of the file list.
void lpr_print_next();

// Window messages of the dialog.
void lpr_on_connected(int slot);                       // WM_COMM_CONNECTED
void lpr_on_connect_failed(int slot);                  // WM_COMM_FAILED
void lpr_on_connect_timer();                           // WM_TIMER 9
void lpr_on_closed(int slot);                          // WM_COMM_CLOSED
void lpr_on_socket_notify(int descriptor, LParam l);   // WM_SOCKET_NOTIFY
void lpr_on_send_data();                               // 1546
void lpr_on_data_answer(int answer);                   // 1547

// The program's job counter (the number of the last accepted job).
unsigned lpr_job_counter();

// Tests: shorter time-outs (0 restores 30000 ms per acknowledgement, 60000 ms to connect),
// and a fresh program state (job counter 0, local port 720).
void lpr_set_timeouts_for_tests(std::uint32_t reply_ms, std::uint32_t connect_ms);
void lpr_reset_for_tests();
