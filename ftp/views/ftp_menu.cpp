#include "ftp/views/ftp_menu.h"

#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "ftp/views/ftp_console_view.h"
#include "ftp/views/ftp_dialogs.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/ui_helpers.h"

#include <strings.h>

#include <vector>

namespace {

enum : int {
    kAlreadyConnected = 208,
    kNotConnected = 275,
    kNoSubdirectories = 276,
    kNoFiles = 277,
    kHelpContext = 265,
    kSingleName = 402,
    kSeveralNames = 401,
};

MenuItem item(int id, const char* text, bool grayed = false, bool checked = false) {
    return MenuItem{id, text, {}, grayed, checked};
}
MenuItem popup(const char* text, std::vector<MenuItem> items) { return MenuItem{0, text, std::move(items), false, false}; }
MenuItem separator() { return MenuItem{}; }

bool g_running = false;  // a menu command is under way (its dialogs run nested loops)

FtpSession& session() { return ftp_session(); }

bool busy() { return g_running || ftp_is_waiting() || ftp_executing() || session().prompt_active; }

// A name as one word of a command line.
std::string word(const std::string& name) {
    return name.find_first_of(" \t") == std::string::npos ? name : "\"" + name + "\"";
}

std::string with_argument(const char* command, const std::string& argument) {
    return argument.empty() ? std::string(command) : std::string(command) + " " + argument;
}

bool window_alive(Hwnd window) { return is_window(window) && ftp_window() == window; }

// Runs command lines one after the other while the window lives and no close is pending.
void run_lines(Hwnd window, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (!window_alive(window) || session().close_pending || session().quit_requested) return;
        ftp_execute(line);
    }
}

void run_line(Hwnd window, const std::string& line) { run_lines(window, {line}); }

std::vector<std::string> captured_names() {
    std::vector<std::string> names;
    std::string name;
    while (ftp_pop_line(name)) names.push_back(name);
    return names;
}

// PORT, then the listing into the capture buffer with verbose off; true on a 2xx reply.
bool capture_listing(const std::string& line) {
    FtpSession& s = session();
    if (!ftp_is_connected()) return false;
    if (ftp_port() != 20 && ftp_wait_reply() != 1) {
        ftp_finish(0);
        return false;
    }
    const bool verbose = s.verbose;
    s.verbose = false;
    s.capture_mode = true;
    const int result = ftp_command(line) == 1 ? ftp_wait_reply() : -1;
    s.capture_mode = false;
    s.verbose = verbose;
    return ftp_finish(result == 1 ? 1 : 0) == 1;
}

bool has_directory_names() {
    for (char c : session().capture)
        if (c == '/') return true;
    return false;
}

// ---- the commands ----

void open_session(Hwnd window) {
    if (ftp_is_connected()) {
        show_message(window, MESSAGE_INFORMATION, kAlreadyConnected);
        return;
    }
    if (!ftp_login_dialog(window) || session().host.empty()) return;
    run_line(window, "open " + session().host + " " + std::to_string(session().default_port));
}

void close_session(Hwnd window) {
    if (ftp_is_connected()) run_line(window, "close");
    else show_message(window, MESSAGE_INFORMATION, kNotConnected);
}

void toggle(bool& flag) {
    flag = !flag;
    ftp_update_option_marks();
}

void choose_window_font(Hwnd window) {
    std::string text;
    if (choose_font(window, ftp_view_font_text(), text, true)) ftp_view_set_font(text);
}

void choose_window_colour(Hwnd window, bool foreground) {
    FtpConsoleView* v = ftp_console_view();
    if (!v) return;
    const QColor now = foreground ? v->screen()->foreground() : v->screen()->background();
    const Colour current{static_cast<unsigned char>(now.red()), static_cast<unsigned char>(now.green()),
                         static_cast<unsigned char>(now.blue())};
    Colour chosen;
    std::string text;
    if (!choose_colour(window, current, chosen, text)) return;
    write_setting("ftp", foreground ? "forecolor" : "backcolor", text);
    (foreground ? settings().ftp.forecolor : settings().ftp.backcolor) = chosen;
    ftp_view_colours_changed();
}

void prompt_and_run(Hwnd window, const char* title, const char* label, bool required, const char* command) {
    std::string answer;
    if (ftp_prompt_dialog(window, title, label, required, answer)) run_line(window, with_argument(command, answer));
}

void remote_directory(Hwnd window, bool change) {
    if (!capture_listing("NLST -F")) return;
    // NLST -F marks directories with a trailing '/'.
    if (!has_directory_names()) {
        show_message(window, MESSAGE_INFORMATION, kNoSubdirectories);
        return;
    }
    const char* title = change ? "FTP - Change Remote Directory" : "FTP - Remove Remote Directory";
    if (!ftp_remote_name_dialog(window, kSingleName, title)) return;
    const std::vector<std::string> names = captured_names();
    if (names.empty()) return;
    if (change) run_lines(window, {"cd " + names.front(), "pwd"});
    else run_line(window, "rmdir " + names.front());
}

void remote_files(Hwnd window, bool receive) {
    const char* title = receive ? "FTP - Receive Files" : "FTP - Remove Files";
    std::string mask;
    if (!ftp_prompt_dialog(window, title, "Mask:", false, mask)) return;
    if (!capture_listing(with_argument("NLST", mask))) return;
    if (session().capture.find_first_not_of("\r\n") == std::string::npos) {
        show_message(window, MESSAGE_INFORMATION, kNoFiles);
        return;
    }
    if (!ftp_remote_name_dialog(window, kSeveralNames, title)) return;
    std::vector<std::string> lines;
    for (const std::string& name : captured_names()) lines.push_back(receive ? "get " + word(name) : "dele " + name);
    run_lines(window, lines);
}

void local_directory(Hwnd window) {
    std::string answer;
    if (ftp_local_directory_dialog(window, answer)) run_line(window, with_argument("lcd", answer));
}

void local_files(Hwnd window, bool send) {
    if (!ftp_local_file_dialog(window, send ? "FTP - Send Files" : "FTP - Delete Local Files")) return;
    std::vector<std::string> lines;
    for (const std::string& name : captured_names()) {
        if (!send) lines.push_back("ldele " + name);
        else if (strcasecmp(name.c_str(), "clipboard") == 0) lines.push_back("send " + name + " clipbrd.txt");
        else lines.push_back("send " + word(name));
    }
    if (!send) ftp_println();
    run_lines(window, lines);
}

// Commands that still act while a reply is awaited: they neither open a dialog nor run a line.
bool acts_while_busy(int command) {
    return command == FTP_MENU_EXIT || (command >= FTP_MENU_BELL && command <= FTP_MENU_BACKCOLOR) ||
           command == FTP_MENU_HELP;
}

void carry_out(Hwnd window, int command) {
    FtpSession& s = session();
    switch (command) {
    case FTP_MENU_OPEN: open_session(window); break;
    case FTP_MENU_CLOSE: close_session(window); break;
    case FTP_MENU_EXIT: post_message(window, WM_CLOSE, 0, 0); break;
    case FTP_MENU_ASCII: run_line(window, "ascii"); break;
    case FTP_MENU_BINARY: run_line(window, "binary"); break;
    case FTP_MENU_BELL: toggle(s.bell); break;
    case FTP_MENU_GLOB: toggle(s.glob); break;
    case FTP_MENU_HASH: toggle(s.hash); break;
    case FTP_MENU_PROMPT: toggle(s.prompting); break;
    case FTP_MENU_VERBOSE: toggle(s.verbose); break;
    case FTP_MENU_FONT: choose_window_font(window); break;
    case FTP_MENU_FORECOLOR: choose_window_colour(window, true); break;
    case FTP_MENU_BACKCOLOR: choose_window_colour(window, false); break;
    case FTP_MENU_HELP_COMMAND: run_line(window, "help"); break;
    case FTP_MENU_STATUS: run_line(window, "stat"); break;
    case FTP_MENU_REMOTE_LS: prompt_and_run(window, "FTP - List Remote Directory", "Mask/Dir:", false, "ls"); break;
    case FTP_MENU_REMOTE_DIR: prompt_and_run(window, "FTP - List Remote Directory", "Mask/Dir:", false, "dir"); break;
    case FTP_MENU_REMOTE_CD: remote_directory(window, true); break;
    case FTP_MENU_REMOTE_MKDIR: {
        std::string name;
        if (ftp_prompt_dialog(window, "FTP - Create Remote Directory", "Create:", true, name))
            run_lines(window, {"mkdir " + name, "pwd"});
        break;
    }
    case FTP_MENU_REMOTE_RMDIR: remote_directory(window, false); break;
    case FTP_MENU_REMOTE_DELETE: remote_files(window, false); break;
    case FTP_MENU_LOCAL_LS: prompt_and_run(window, "FTP - List Local Directory", "Mask:", false, "lls"); break;
    case FTP_MENU_LOCAL_CD: local_directory(window); break;
    case FTP_MENU_LOCAL_MKDIR: prompt_and_run(window, "FTP - Create Local Directory", "Create:", true, "lmkdir"); break;
    case FTP_MENU_LOCAL_RMDIR: prompt_and_run(window, "FTP - Remove Local Directory", "Remove:", true, "lrmdir"); break;
    case FTP_MENU_LOCAL_DELETE: local_files(window, false); break;
    case FTP_MENU_SEND: local_files(window, true); break;
    case FTP_MENU_RECEIVE: remote_files(window, true); break;
    case FTP_MENU_HELP: show_help_context(kHelpContext); break;
    default: break;
    }
}

}  // namespace

const MenuTemplate& ftp_menu_template() {
    static const MenuTemplate menu = {
        popup("&Session", {item(FTP_MENU_OPEN, "&Open..."), item(FTP_MENU_CLOSE, "&Close", true), separator(),
                           item(FTP_MENU_EXIT, "E&xit")}),
        popup("&Configure",
              {item(FTP_MENU_ASCII, "&ASCII Mode", false, true), item(FTP_MENU_BINARY, "&Binary Mode"), separator(),
               item(FTP_MENU_BELL, "Be&ll"), item(FTP_MENU_GLOB, "&Globbing", false, true),
               item(FTP_MENU_HASH, "&Hash Marks"), item(FTP_MENU_PROMPT, "&Prompting", false, true),
               item(FTP_MENU_VERBOSE, "&Verbose", false, true), separator(), item(FTP_MENU_FONT, "&Font..."),
               popup("&Color", {item(FTP_MENU_FORECOLOR, "Foreground &Color..."),
                                item(FTP_MENU_BACKCOLOR, "&Background Color...")})}),
        popup("C&ommands",
              {item(FTP_MENU_HELP_COMMAND, "&Help"), item(FTP_MENU_STATUS, "&Status"), separator(),
               popup("&Remote", {item(FTP_MENU_REMOTE_LS, "&Short Listing...", true),
                                 item(FTP_MENU_REMOTE_DIR, "&Long Listing...", true),
                                 item(FTP_MENU_REMOTE_CD, "&Change Directory...", true),
                                 item(FTP_MENU_REMOTE_MKDIR, "Cr&eate Directory...", true),
                                 item(FTP_MENU_REMOTE_RMDIR, "&Remove Directory...", true),
                                 item(FTP_MENU_REMOTE_DELETE, "&Delete File...", true)}),
               popup("&Local", {item(FTP_MENU_LOCAL_LS, "&List Directory..."),
                                item(FTP_MENU_LOCAL_CD, "&Change Directory..."),
                                item(FTP_MENU_LOCAL_MKDIR, "Cr&eate Directory..."),
                                item(FTP_MENU_LOCAL_RMDIR, "&Remove Directory..."),
                                item(FTP_MENU_LOCAL_DELETE, "&Delete File...")}),
               popup("&Transfer", {item(FTP_MENU_SEND, "Se&nd File...", true),
                                   item(FTP_MENU_RECEIVE, "&Receive File...", true)})}),
        // The menu bar holds popups only; the right-hand "Help" command sits in one of its own.
        popup("&Help", {item(FTP_MENU_HELP, "&Help")}),
    };
    return menu;
}

void ftp_menu_command(Hwnd window, int command) {
    const bool was_busy = busy();
    if (was_busy && !acts_while_busy(command)) return;
    g_running = true;
    carry_out(window, command);
    g_running = false;
    // The prompt comes back after every command, except over a prompt or reply still running.
    FtpSession& s = session();
    if (!was_busy && window_alive(window) && !s.no_prompt && !s.quit_requested && !ftp_is_waiting()) ftp_show_command_prompt();
}
