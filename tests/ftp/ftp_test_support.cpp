/*
 * Drives the FTP window from a test by posting key messages and pumping the queue until a
 * condition holds. FtpEnv writes and loads an inet.ini, then starts a poll whose callback passes
 * each tick to the Script set by set_script(). A script can thus answer prompts while the test
 * itself is blocked in a pumping call such as run(). The idle check at_command_prompt() is what
 * both the waiting functions and the script's "ftp> " steps rely on.
 */
#include "tests/ftp/ftp_test_support.h"

#include "comm/comm.h"
#include "ftp/ftp_console.h"
#include "ftp/ftp_interpreter.h"
#include "ftp/ftp_session.h"
#include "shell/config.h"
#include "log/console_log.h"
#include "tests/support/comm_test_env.h"

#include <QCryptographicHash>

#include <cctype>
#include <filesystem>

namespace ftptest {

namespace {

// Not owned: the Script must outlive its registration, so clear this with set_script(nullptr)
// before the object goes away.
Script* g_script = nullptr;

// Letters map to their upper-case code, so 'a' and 'A' both give 0x41. Other punctuation gives 0,
// and the character itself travels in the message's text.
unsigned key_of(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return static_cast<unsigned>(std::toupper(u));
    if (std::isdigit(u)) return u;
    if (c == ' ') return 0x20;
    return 0;
}

}  // namespace

FtpEnv::FtpEnv(const std::string& extra_ini) {
    namespace fs = std::filesystem;
    data_dir = (dir.path / "data").string();
    save_dir = data_dir + "/ftp";
    work_dir = (dir.path / "work").string();
    fs::create_directories(save_dir);
    fs::create_directories(work_dir);
    // The scripted transcripts speak active mode unless a test asks for passive.
    const std::string passive = extra_ini.find("passive=") == std::string::npos ? "passive=off\n" : "";
    // ... and plain FTP unless a test asks for TLS.
    const std::string tls = extra_ini.find("tls=") == std::string::npos ? "tls=off\n" : "";
    // extra_ini comes last, so its lines fall into [ftp] until it opens a section of its own. With
    // "tls=auto\n" the file gets passive=off and then tls=auto.
    test::write_file(data_dir + "/inet.ini",
                     "[ftp]\nlogindir=" + work_dir + "\nsavedir=" + save_dir + "\n" + passive + tls + extra_ini);
    load_configuration(data_dir + "/inet.ini", data_dir);
    // The switches are the program's for its whole run; each test starts from its inet.ini.
    const FtpSettings& f = settings().ftp;
    FtpOptions o;
    o.binary = f.binary;
    o.hash = f.hash;
    o.verbose = f.verbose;
    o.prompting = f.prompt;
    o.bell = f.bell;
    ftp_set_options(o);
    poll = test::start_test_comm(log_lines, "FtpTestPoll", [](Hwnd hwnd) {
        if (g_script) g_script->tick(hwnd);
    });
}

FtpEnv::~FtpEnv() {
    // The script goes first so that no tick types into a closing window, and the poll stops only
    // after the window is gone. The working directory is moved away before the member dir is
    // destroyed, which happens after this body.
    set_script(nullptr);
    close_window();
    test::drain_queue();
    test::stop_test_comm(poll);
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
}

Hwnd FtpEnv::open_window() { return ftp_open_window(false, ""); }

void FtpEnv::close_window() {
    const Hwnd w = ftp_window();
    if (!w) return;
    post_message(w, WM_CLOSE, 0, 0);
    test::pump_until([] { return ftp_window() == 0; }, 30000);
}

void type_text(Hwnd window, const std::string& text) {
    for (char c : text) {
        if (c == '\r' || c == '\n') post_key_message(window, WM_KEYDOWN, VK_RETURN, 1, "\r");
        else post_key_message(window, WM_KEYDOWN, key_of(c), 1, std::string(1, c));
    }
}

void type_line(Hwnd window, const std::string& line) { type_text(window, line + "\r"); }

void type_ctrl_c(Hwnd window) { post_key_message(window, WM_KEYDOWN, 'C', 1, "\x03"); }

bool at_command_prompt() {
    const FtpConsole& c = ftp_console();
    // The empty queue is part of the test because keys already posted but not yet handled would
    // leave the prompt looking idle.
    return ftp_window() != 0 && !ftp_executing() && !ftp_is_waiting() && !ftp_session().prompt_active &&
           c.prompt == "ftp> " && c.input.empty() && queued_message_count() == 0;
}

bool wait_idle(int timeout_ms) { return test::pump_until(at_command_prompt, timeout_ms); }

// The counter shows that the line was taken; without it the still idle prompt could be mistaken
// for the finished command. True means the window is idle again, not that the command succeeded.
bool run(Hwnd window, const std::string& line, int timeout_ms) {
    if (!wait_idle(timeout_ms)) return false;
    const int before = ftp_console().lines_entered;
    type_line(window, line);
    if (!test::pump_until([&] { return ftp_console().lines_entered > before; }, timeout_ms)) return false;
    return wait_idle(timeout_ms);
}

void Script::at_prompt(const std::string& prompt, const std::string& line) {
    Step s;
    s.condition = [prompt] {
        const FtpConsole& c = ftp_console();
        // The main prompt needs the full idle check. Any other prompt appears while a command is
        // still running, so only prompt_active is asked for.
        const bool nested = prompt != "ftp> ";
        if (c.prompt != prompt || !c.input.empty()) return false;
        return nested ? ftp_session().prompt_active : at_command_prompt();
    };
    s.action = [line] { type_line(ftp_window(), line); };
    s.types = true;
    steps.push_back(std::move(s));
}

void Script::when(std::function<bool()> condition, std::function<void()> action) {
    steps.push_back(Step{std::move(condition), std::move(action), false});
}

// At most one step runs per tick. If lines_entered is 4 when a typing step fires, later ticks
// return until it reaches 5; -1 means no line is pending. Both next and entered_before change
// before the action, so a tick arriving during it cannot repeat the step.
void Script::tick(Hwnd) {
    if (entered_before >= 0) {
        if (ftp_console().lines_entered <= entered_before) return;
        entered_before = -1;
    }
    if (done() || !steps[next].condition()) return;
    const Step& s = steps[next++];
    if (s.types) entered_before = ftp_console().lines_entered;
    s.action();
}

void set_script(Script* script) { g_script = script; }

std::string screen() { return ftp_console_text(); }
std::string screen_all() { return ftp_console_all_text(); }
bool screen_has(const std::string& text) { return ftp_console_all_text().find(text) != std::string::npos; }

std::string checksum(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace ftptest
