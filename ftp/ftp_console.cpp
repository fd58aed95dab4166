// The FTP console's text: output with wrapping and scrolling, the prompt row, line editing
// at the "ftp> " prompt and the nested input loop of the command prompts.
#include "ftp/ftp_console.h"
#include "platform/ascii.h"

#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_view_hooks.h"
#include "platform/msgbox.h"
#include "shell/message_loop.h"

#include <algorithm>
#include <cctype>

namespace {

FtpConsole g_console;

constexpr char kCtrlC = 3;
constexpr char kBackspace = 8;
constexpr char kEnter = 13;
constexpr char kCtrlU = 21;

void changed() {
    if (const auto& f = ftp_view_hooks().screen_changed) f();
}

void blank_line(std::array<char, kFtpScreenColumns>& line) { line.fill(' '); }

std::array<char, kFtpScreenColumns>& output_line() { return g_console.lines[kFtpScrollMax + g_console.row]; }

void scroll_to_bottom() {
    if (g_console.scroll != kFtpScrollMax) {
        g_console.scroll = kFtpScrollMax;
        changed();
    }
}

// On the last row the whole buffer moves up one line: the oldest line is lost, the top output row
// passes into the back-scroll, and row stays at 23.
void new_row() {
    g_console.column = 0;
    if (g_console.row == kFtpOutputRows - 1) {
        std::move(g_console.lines.begin() + 1, g_console.lines.end(), g_console.lines.begin());
        blank_line(g_console.lines.back());
    } else {
        ++g_console.row;
    }
}

// The log gets the text as passed in, without the wrapping and filtering done for the screen.
// Flushing each time keeps the file current while the session runs.
void append_to_log(const std::string& text) {
    FtpSession& s = ftp_session();
    if (!s.logging || !s.log_file) return;
    std::fwrite(text.data(), 1, text.size(), s.log_file);
    std::fflush(s.log_file);
}

// Other control characters do not end a run. An escape inside a run is drawn as a blank, while one
// before a run is skipped by between_runs.
bool ends_run(unsigned char c) { return c == 0 || c == '\r' || c == '\n' || c >= 0x80; }

// Characters between runs: control characters other than tab, and bytes from 0x80 up.
bool between_runs(unsigned char c) { return c >= 0x80 || (c < ' ' && c != '\t'); }

bool command_reply_awaited() { return ftp_session().reply_wait != FTP_WAIT_NONE; }

void erase_input() {
    g_console.input.clear();
    changed();
}

}  // namespace

const FtpConsole& ftp_console() { return g_console; }

// lines_entered is left alone, so the count of entered lines survives a reset.
void ftp_console_reset() {
    for (auto& line : g_console.lines) blank_line(line);
    g_console.row = 0;
    g_console.column = 0;
    g_console.line_width = kFtpScreenColumns;
    g_console.scroll = kFtpScrollMax;
    g_console.prompt.clear();
    g_console.input.clear();
    g_console.echo = true;
    g_console.max_input = kFtpInputRowMax;
    changed();
}

void ftp_set_line_width(int width) {
    // The width must be at least 1: at 0 the drawing loop in ftp_print would take no character and
    // never finish.
    g_console.line_width = std::clamp(width, 1, kFtpScreenColumns);
    g_console.column = std::min(g_console.column, g_console.line_width);
    changed();
}

int ftp_output_column() { return g_console.column; }
int ftp_line_width() { return g_console.line_width; }

// Alternates between skipping what lies between runs and drawing a run up to the line width. With
// width 80 and column 0, 100 letters fill one row, wrap, and leave the column at 20.
void ftp_print(const std::string& text) {
    append_to_log(text);
    scroll_to_bottom();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // One line break per sequence of line-end characters; the rest between runs is skipped.
        bool broke = false;
        while (i < n && between_runs(static_cast<unsigned char>(text[i]))) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // A NUL ends the text for the screen, although the log has already received the whole
            // string.
            if (c == 0) {
                changed();
                return;
            }
            if ((c == '\r' || c == '\n') && !broke) {
                new_row();
                broke = true;
            }
            ++i;
        }
        if (i >= n) break;
        // Wrapping waits for the next character. A row filled exactly to the width and followed by
        // a line end therefore gives one break, not an extra empty row.
        if (g_console.column >= g_console.line_width) new_row();
        auto& line = output_line();
        while (i < n && g_console.column < g_console.line_width) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (ends_run(c)) break;
            line[static_cast<std::size_t>(g_console.column++)] = (c < ' ' && c != '\t') ? ' ' : static_cast<char>(c);
            ++i;
        }
    }
    changed();
}

void ftp_println(const std::string& text) {
    ftp_print(text);
    // ftp_print logged just the text, so the line break has to be logged here. The screen break is
    // added even if the text ended in one, which then shows as an empty row.
    append_to_log("\n");
    new_row();
    changed();
}

void ftp_new_line_if_needed() {
    if (g_console.column != 0) ftp_println();
}

void ftp_prompt(const std::string& text) {
    g_console.prompt = text.substr(0, kFtpPromptMax);
    g_console.input.clear();
    g_console.echo = true;
    // Prompt and input share the row: "ftp> " takes 5 of 79 columns and leaves 74. The cut at
    // kFtpPromptMax guarantees room for at least 39.
    g_console.max_input = kFtpInputRowMax - static_cast<int>(g_console.prompt.size());
    changed();
}

namespace {

// Editing shared by the command line and the nested prompts. 1 Enter, -3 Ctrl-C, else 0.
int edit(unsigned ch) {
    scroll_to_bottom();
    switch (ch) {
    case kCtrlU: erase_input(); return 0;
    case kBackspace:
        if (g_console.input.empty()) {
            message_beep();
        } else {
            g_console.input.pop_back();
            changed();
        }
        return 0;
    // The input stays in place on Enter; the caller reads it and clears it.
    case kEnter: ++g_console.lines_entered; return 1;
    case kCtrlC: return -3;
    default: break;
    }
    // Printable ASCII alone is accepted; other characters are ignored without a beep.
    if (ch < ' ' || ch > 0x7E) return 0;
    if (static_cast<int>(g_console.input.size()) < g_console.max_input) {
        g_console.input.push_back(static_cast<char>(ch));
        changed();
    } else {
        message_beep();
    }
    return 0;
}

void run_command_line() {
    FtpSession& s = ftp_session();
    s.no_prompt = false;
    // A copy is needed because the command may prompt for an argument, and ftp_prompt and
    // ftp_input clear the input.
    const std::string line = g_console.input;
    if (!line.empty()) {
        if (begins_nocase(line, "OPEN") || begins_nocase(line, "USER")) {
            s.login_user.clear();
            s.login_password.clear();
        } else if (begins_nocase(line, "PASS")) {
            s.login_password.clear();
        }
        ftp_execute(line);
        // The command may have run the message loop and lost its window; then nothing more is done
        // to the console.
        if (!is_window(s.window)) return;
        g_console.input.clear();
    }
    if (!s.no_prompt && !s.quit_requested) ftp_show_command_prompt();
    // While a reply is still awaited, no_prompt keeps the value the command gave it.
    if (!command_reply_awaited()) s.no_prompt = false;
}

}  // namespace

void ftp_console_char(unsigned ch) {
    // Keys typed while a reply is awaited are dropped, Ctrl-C included.
    if (command_reply_awaited()) return;
    if (ch == static_cast<unsigned>(kCtrlC)) {
        scroll_to_bottom();
        ftp_println("^C");
        ftp_show_command_prompt();
        return;
    }
    if (edit(ch) == 1) run_command_line();
}

int ftp_input(std::string& answer, int max, bool echo) {
    FtpSession& s = ftp_session();
    // The handle is kept so that the loop goes on testing the window it started with, whatever the
    // session holds later.
    const Hwnd window = s.window;
    s.prompt_active = true;
    g_console.echo = echo;
    // The smaller limit wins: max 128 after "Remove local: " (14 characters) allows 65.
    g_console.max_input = std::min(max, kFtpInputRowMax - static_cast<int>(g_console.prompt.size()));
    g_console.input.clear();
    changed();
    // Each way out goes through here, so prompt_active is reset and the answer is taken before the
    // input is cleared. Any result but 1 gives an empty answer.
    auto leave = [&](int result) {
        s.prompt_active = false;
        answer = result == 1 ? g_console.input : std::string();
        g_console.input.clear();
        return result;
    };
    for (;;) {
        if (!is_window(window)) return leave(-3);
        Msg m;
        if (!peek_waiting_message(m)) {
            if (quit_posted()) return leave(-3);
            // The wait is bounded, so the window and quit tests are repeated even when no message
            // comes.
            wait_for_activity(1000);
            continue;
        }
        // The prompt takes the characters of the FTP window's key-downs itself.
        if (m.hwnd == window && m.message == WM_KEYDOWN) {
            // A key-down may carry no text or several characters; those after an Enter are
            // dropped.
            const std::string keys = m.text ? *m.text : std::string();
            for (char c : keys) {
                const int r = edit(static_cast<unsigned char>(c));
                if (r == 1) return leave(1);
                if (r == -3) {
                    g_console.input.clear();
                    ftp_new_line_if_needed();
                    ftp_println("^C");
                    return leave(-3);
                }
            }
            continue;
        }
        // These characters were already taken from the key-down and would otherwise be handled
        // twice.
        if (m.hwnd == window && m.message == WM_CHAR) continue;
        // Other messages are routed as usual. A handler may destroy the FTP window, hence the test
        // at the top of the loop.
        route_message(m);
    }
}

void ftp_console_scroll(int code, int position) {
    // scroll is the buffer line at the top of the view, 0..96. A page is 24 lines: page up from 96
    // gives 72, and from 10 it stops at 0.
    int pos = g_console.scroll;
    switch (code) {
    case SB_LINEUP:
        if (pos > 0) --pos;
        break;
    case SB_LINEDOWN:
        if (pos >= kFtpScrollMax) message_beep();
        else ++pos;
        break;
    case SB_PAGEUP: pos = std::max(0, pos - kFtpOutputRows); break;
    case SB_PAGEDOWN: pos = std::min(kFtpScrollMax, pos + kFtpOutputRows); break;
    case SB_TOP: pos = 0; break;
    case SB_BOTTOM: pos = kFtpScrollMax; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: pos = std::clamp(position, 0, kFtpScrollMax); break;
    default: return;
    }
    g_console.scroll = pos;
    changed();
}

std::string ftp_console_line(int i) {
    if (i < 0 || i >= kFtpScreenLines) return {};
    const auto& line = g_console.lines[static_cast<std::size_t>(i)];
    std::string text(line.begin(), line.end());
    // On a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

namespace {

// Empty rows inside the range stay as empty lines. If every row is blank, last drops below first
// and the result is empty.
std::string joined(int first) {
    std::string all;
    int last = kFtpScreenLines - 1;
    while (last >= first && ftp_console_line(last).empty()) --last;
    for (int i = first; i <= last; ++i) {
        all += ftp_console_line(i);
        if (i < last) all += '\n';
    }
    return all;
}

}  // namespace

std::string ftp_console_text() { return joined(kFtpScrollMax); }
std::string ftp_console_all_text() {
    int first = 0;
    while (first < kFtpScrollMax && ftp_console_line(first).empty()) ++first;
    return joined(first);
}
