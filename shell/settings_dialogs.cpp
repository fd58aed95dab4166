/*
 * Fills the settings dialogs from the program's settings and stores what the user changes.
 * run_settings_dialog() notes the resource in g_current, and one shared procedure uses it to pick
 * an init function when the dialog opens and an ok function when OK is pressed. The ok functions
 * read the controls into settings(), write the same values to the configuration and close the
 * dialog with 1. Cancel and closing the window end it with 0 and read no control. OK is disabled
 * in dialogs whose service is in use, and on_command() checks that again before it stores
 * anything.
 */
#include "shell/settings_dialogs.h"

#include "log/console_log.h"
#include "platform/ascii.h"
#include "platform/dialog.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/dialog_helpers.h"
#include "shell/ui_helpers.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <optional>

namespace {

// Dialog resource numbers. The controls of a dialog are numbered from its resource times 100, so
// 103 owns 10301 and up.
enum : int { kAbout = 10, kServers = 103, kFtp = 109, kNews = 110, kMail = 111, kConsole = 115, kLpr = 118 };
enum : int { kOk = 1, kCancel = 2, kHelp = 3 };

int g_current = 0;  // the dialog being shown

// About has no entry because on_command() closes it before the help button is looked at.
int help_context(int resource) {
    switch (resource) {
    case kServers: return 400;
    case kConsole: return 306;
    case kFtp: return 302;
    case kNews: return 303;
    case kMail: return 304;
    case kLpr: return 305;
    default: return 0;
    }
}

// ---- fields ----

std::string trimmed(const std::string& s) { return std::string(trim_blanks(s)); }

// The control's text, at most max_chars bytes.
std::string field(Hwnd dlg, int id, std::size_t max_chars) {
    std::string t = get_dlg_item_text(dlg, id);
    if (t.size() > max_chars) t.resize(max_chars);
    return t;
}

// The control's text when all of it is one decimal number (an optional '-' when signed).
std::optional<long> number_field(Hwnd dlg, int id, bool allow_sign) {
    // Blanks around the number are allowed: " 42 " gives 42. "42x", "+5", an empty field and a
    // number too large for long all give no value, and the caller decides what happens then.
    const std::string t = trimmed(get_dlg_item_text(dlg, id));
    if (t.empty() || (!allow_sign && t[0] == '-')) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

// A typed port, when it names one (1-65535); otherwise the old port stays.
int port_field(Hwnd dlg, int id, int old_port) {
    const auto v = number_field(dlg, id, false);
    return v && *v >= 1 && *v <= 65535 ? static_cast<int>(*v) : old_port;
}

void set_number(Hwnd dlg, int id, long value) { set_dlg_item_text(dlg, id, std::to_string(value)); }

// Sets both buttons, so exactly one of the two is checked. Callers pass the condition for the
// first button, which is why several of them negate a setting that belongs to the second.
void check_pair(Hwnd dlg, int first, int second, bool first_chosen) {
    check_dlg_button(dlg, first, first_chosen);
    check_dlg_button(dlg, second, !first_chosen);
}

const char* on_off(bool on) { return on ? "on" : "off"; }

std::string below_data_dir(const char* name) { return settings().data_dir + "/" + name; }

// A save directory: the typed one, or the default below the data directory; created when
// missing (a failure shows when a file is saved there).
std::string save_directory(Hwnd dlg, int id, const char* default_name) {
    // An empty field falls back to the default name, so the directory returned is never empty.
    std::string dir = trimmed(field(dlg, id, 259));
    if (dir.empty()) dir = below_data_dir(default_name);
    std::error_code ec;
    // With an error_code this call does not throw, so a directory that cannot be made does not
    // stop the rest of the settings from being stored.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// ---- Servers (103) ----

struct ServerRow {
    // One server of the dialog: its two radio buttons, its key in [servers], the hooks that switch
    // and query it, and the stored wish.
    int on, off;
    const char* key;
    std::function<void(bool)> switch_to;
    std::function<bool()> running, busy;
    // Points into settings().servers, so a write through it changes the live settings.
    bool* wanted;
};

// Built anew on each call, so the rows carry the hooks as they are at that moment. The key is both
// the name in [servers] and the link to the matching wanted flag.
std::vector<ServerRow> server_rows() {
    ServerHooks& h = server_hooks();
    ServerSettings& s = settings().servers;
    return {{10301, 10302, "ftp", h.ftp, h.ftp_running, h.ftp_busy, &s.ftp_wanted},
            {10303, 10304, "rcp", h.rcp, h.rcp_running, h.rcp_busy, &s.rcp_wanted},
            {10305, 10306, "smtp", h.smtp, h.smtp_running, h.smtp_busy, &s.smtp_wanted}};
}

// A server needs both hooks to count as built. The busy hook is optional; without it the server is
// taken as not busy.
bool row_built(const ServerRow& r) { return r.switch_to && r.running; }

void init_servers(Hwnd dlg) {
    for (const ServerRow& r : server_rows()) {
        const bool built = row_built(r);
        // Shows what is running now, not what the configuration asks for.
        check_pair(dlg, r.on, r.off, built && r.running());
        // A server that is not built, or is serving a client now, cannot be switched.
        if (!built || (r.busy && r.busy())) {
            enable_dlg_item(dlg, r.on, false);
            enable_dlg_item(dlg, r.off, false);
        }
    }
    const ServerSettings& s = settings().servers;
    set_dlg_item_text(dlg, 10307, s.passfile);
    set_dlg_item_text(dlg, 10308, s.anonftp_dir);
    check_pair(dlg, 10309, 10310, s.acl_allow_default);
}

void ok_servers(Hwnd dlg) {
    const auto rows = server_rows();
    // The enabled state set by init_servers() decides which servers may be switched. Switching
    // takes effect at once, whether or not the settings are to be saved.
    for (const ServerRow& r : rows)
        if (row_built(r) && is_dlg_item_enabled(dlg, r.on)) r.switch_to(is_dlg_button_checked(dlg, r.on));
    // Without this box the password file, the anonymous directory and the access default are left
    // as they were, in memory as well as in the configuration.
    if (is_dlg_button_checked(dlg, 10311)) {
        ServerSettings& s = settings().servers;
        s.passfile = field(dlg, 10307, 255);
        s.anonftp_dir = field(dlg, 10308, 255);
        s.acl_allow_default = is_dlg_button_checked(dlg, 10309);
        write_setting("servers", "passfile", s.passfile);
        write_setting("servers", "anonftp_dir", s.anonftp_dir);
        write_setting("servers", "acl_default", s.acl_allow_default ? "allow" : "deny");
        // A server that is not built keeps its key: its state here says nothing.
        for (const ServerRow& r : rows) {
            if (!row_built(r)) continue;
            *r.wanted = r.running();
            // The value comes from running() after the switch, not from the button: a server that
            // was switched on but does not run is stored as "off".
            write_setting("servers", r.key, on_off(*r.wanted));
        }
    }
    end_dialog(dlg, 1);
}

// ---- Console Setup (115) ----

void init_console(Hwnd dlg) {
    // ok_console() writes a new dispatch mode to the configuration only, so this pair shows the
    // mode held in settings(), not one just saved for the next start.
    check_pair(dlg, 11501, 11502, !settings().console.dispatch_async);
    // Takes the state in force from the log itself instead of the stored setting.
    check_pair(dlg, 11506, 11507, console_logging());
    set_dlg_item_text(dlg, 11508, settings().console.editor);
}

void ok_console(Hwnd dlg) {
    ConsoleSettings& c = settings().console;
    c.logging = is_dlg_button_checked(dlg, 11506);
    set_console_logging(c.logging);  // from the very next line
    c.editor = field(dlg, 11508, 127);
    // The dispatch mode changes only at the next start: polling stops only with a
    // communications layer that was started in the other mode.
    write_setting("console", "dispatch", is_dlg_button_checked(dlg, 11502) ? "async" : "sync");
    write_setting("console", "logging", on_off(c.logging));
    write_setting("console", "editor", c.editor);
    end_dialog(dlg, 1);
}

// ---- FTP Configuration (109) ----

FtpSwitches current_ftp_switches() {
    // The hook, when set, takes precedence over the stored settings.
    if (const auto& get = ftp_option_hooks().get) return get();
    const FtpSettings& f = settings().ftp;
    // The values are matched by position, so their order must follow the members of FtpSwitches.
    return {f.binary, f.hash, f.verbose, f.prompt, f.bell};
}

// [ftp] tls, as the FTP client reads it when a session starts.
constexpr std::array<const char*, 4> kFtpTlsChoices = {"auto", "require", "implicit", "off"};

void fill_ftp_tls(Hwnd dlg) {
    list_reset(dlg, 10915);
    // Entries are added in array order, because ok_ftp() uses the selected position as an index
    // into the same array.
    for (const char* c : kFtpTlsChoices) list_add(dlg, 10915, c);
    const std::string now = ascii_lower(read_setting("ftp", "tls", "auto"));
    // Position 0 is "auto", so a missing or unknown value shows as "auto". "Require" is lowered
    // first and selects position 1.
    int chosen = 0;
    for (std::size_t i = 0; i < kFtpTlsChoices.size(); ++i)
        if (now == kFtpTlsChoices[i]) chosen = static_cast<int>(i);
    list_select(dlg, 10915, chosen);
}

void init_ftp(Hwnd dlg) {
    const FtpSwitches s = current_ftp_switches();
    check_pair(dlg, 10906, 10907, !s.binary);
    check_dlg_button(dlg, 10908, s.hash);
    check_dlg_button(dlg, 10909, s.verbose);
    check_dlg_button(dlg, 10910, s.prompting);
    check_dlg_button(dlg, 10911, s.bell);
    check_dlg_button(dlg, 10914, settings().ftp.passive);
    fill_ftp_tls(dlg);
    set_dlg_item_text(dlg, 10912, settings().ftp.logindir);
    set_dlg_item_text(dlg, 10913, settings().ftp.savedir);
    // While an FTP window is open the dialog can be looked at but not stored.
    if (service_window(ServiceKind::Ftp)) enable_dlg_item(dlg, kOk, false);
}

void ok_ftp(Hwnd dlg) {
    FtpSettings& f = settings().ftp;
    f.logindir = trimmed(field(dlg, 10912, 259));
    // An empty login directory means the data directory itself, whereas an empty save directory
    // means "ftp" below it.
    if (f.logindir.empty()) f.logindir = settings().data_dir;
    f.savedir = save_directory(dlg, 10913, "ftp");
    // The five switches are gathered once and then go three ways: into settings(), into the
    // configuration and to the set hook.
    FtpSwitches s;
    s.binary = is_dlg_button_checked(dlg, 10907);
    s.hash = is_dlg_button_checked(dlg, 10908);
    s.verbose = is_dlg_button_checked(dlg, 10909);
    s.prompting = is_dlg_button_checked(dlg, 10910);
    s.bell = is_dlg_button_checked(dlg, 10911);
    f.binary = s.binary;
    f.hash = s.hash;
    f.verbose = s.verbose;
    f.prompt = s.prompting;
    f.bell = s.bell;
    f.passive = is_dlg_button_checked(dlg, 10914);  // the next FTP window starts with it
    write_setting("ftp", "logindir", f.logindir);
    write_setting("ftp", "savedir", f.savedir);
    write_setting("ftp", "filemode", s.binary ? "binary" : "ascii");
    write_setting("ftp", "hash", on_off(s.hash));
    write_setting("ftp", "verbose", on_off(s.verbose));
    write_setting("ftp", "prompt", on_off(s.prompting));
    write_setting("ftp", "bell", on_off(s.bell));
    write_setting("ftp", "passive", on_off(f.passive));
    // Without a selection the key keeps its old value; the check also keeps a negative position
    // from being used as an index.
    if (const int i = list_selection(dlg, 10915); i >= 0)
        write_setting("ftp", "tls", kFtpTlsChoices[static_cast<std::size_t>(i)]);  // read by each new session
    // Called last, when the settings and the configuration already hold the new values.
    if (const auto& set = ftp_option_hooks().set) set(s);
    end_dialog(dlg, 1);
}

// ---- News Reader Configuration (110) ----

void init_news(Hwnd dlg) {
    const NewsSettings& n = settings().news;
    set_dlg_item_text(dlg, 11001, n.host);
    set_number(dlg, 11002, n.port);
    set_number(dlg, 11003, n.list_height);
    set_number(dlg, 11004, n.article_limit);
    set_dlg_item_text(dlg, 11007, n.savedir);
    set_number(dlg, 11011, n.expire);
    set_dlg_item_text(dlg, 11008, n.posthdr_from);
    set_dlg_item_text(dlg, 11009, n.posthdr_org);
    set_dlg_item_text(dlg, 11010, n.posthdr_distrib);
    check_dlg_button(dlg, 11013, n.view_multimedia);
    check_dlg_button(dlg, 11012, n.autologin);
    if (service_window(ServiceKind::News)) enable_dlg_item(dlg, kOk, false);
}

void ok_news(Hwnd dlg) {
    NewsSettings& n = settings().news;
    n.host = trimmed(field(dlg, 11001, 255));
    n.port = port_field(dlg, 11002, n.port);
    // A height outside 2 to 15 is ignored: typing 20 keeps the old height, unlike in the mail
    // dialog, which takes the nearest limit.
    if (const auto h = number_field(dlg, 11003, false); h && *h >= 2 && *h <= 15) n.list_height = static_cast<int>(*h);
    // A minus sign is accepted here; text that is not a number keeps the old limit.
    if (const auto limit = number_field(dlg, 11004, true)) n.article_limit = static_cast<int>(*limit);
    n.savedir = save_directory(dlg, 11007, "news");
    n.posthdr_from = field(dlg, 11008, 127);
    n.posthdr_org = field(dlg, 11009, 80);
    n.posthdr_distrib = field(dlg, 11010, 20);
    // An expiration below one day would delete every stored article at the next expiry.
    if (const auto e = number_field(dlg, 11011, true); e && *e >= 1 && *e <= 99999) n.expire = static_cast<int>(*e);
    n.view_multimedia = is_dlg_button_checked(dlg, 11013);
    n.autologin = is_dlg_button_checked(dlg, 11012);
    write_setting("nntp", "host", n.host);
    write_setting("nntp", "port", std::to_string(n.port));
    write_setting("nntp", "list_height", std::to_string(n.list_height));
    write_setting("nntp", "article_limit", std::to_string(n.article_limit));
    write_setting("nntp", "expire", std::to_string(n.expire));
    write_setting("nntp", "savedir", n.savedir);
    write_setting("nntp", "posthdr_from", n.posthdr_from);
    write_setting("nntp", "posthdr_org", n.posthdr_org);
    write_setting("nntp", "posthdr_distrib", n.posthdr_distrib);
    write_setting("nntp", "viewmultimedia", on_off(n.view_multimedia));
    write_setting("nntp", "autologin", on_off(n.autologin));
    // Posted after everything is stored, so the console handles it later and finds the new values.
    // Without a console window there is nobody to tell.
    if (is_window(app().console)) post_message(app().console, WM_CONSOLE_CHECK_NEWS, 0, 0);
    end_dialog(dlg, 1);
}

// ---- Mail Reader Configuration (111) ----

void follow_return_address(Hwnd dlg) {
    // OK follows the return address: it is enabled only while that field holds text. With a mail
    // window open it is left alone, so it stays disabled as init_mail() set it.
    if (!service_window(ServiceKind::Mail)) enable_dlg_item(dlg, kOk, !get_dlg_item_text(dlg, 11108).empty());
}

void init_mail(Hwnd dlg) {
    const MailSettings& m = settings().mail;
    set_dlg_item_text(dlg, 11101, m.mailbox);
    set_number(dlg, 11102, m.list_height);
    check_pair(dlg, 11105, 11106, !m.send_by_smtp);
    set_number(dlg, 11107, m.mailcheck_interval);
    set_dlg_item_text(dlg, 11108, m.smtp_return);
    set_dlg_item_text(dlg, 11109, m.savedir);
    check_pair(dlg, 11110, 11111, !m.login_new_only);
    set_number(dlg, 11112, m.port);
    set_dlg_item_text(dlg, 11113, m.smtp_host);
    check_dlg_button(dlg, 11114, m.autologin);
    check_dlg_button(dlg, 11116, m.retain_local);
    // Sets the starting state by the same rule that follow_return_address() applies after each
    // edit.
    if (service_window(ServiceKind::Mail) || m.smtp_return.empty()) enable_dlg_item(dlg, kOk, false);
}

void ok_mail(Hwnd dlg) {
    const bool by_smtp = is_dlg_button_checked(dlg, 11106);
    // Checked before any setting is touched. Returning without end_dialog() keeps the dialog open
    // with everything the user typed.
    if (by_smtp && trimmed(get_dlg_item_text(dlg, 11113)).empty()) {
        show_message(dlg, MESSAGE_INFORMATION, 279);
        return;
    }
    MailSettings& m = settings().mail;
    m.mailbox = field(dlg, 11101, 80);
    // A number is brought into range, so 20 becomes 15 and -3 becomes 2; text that is not a number
    // keeps the old height.
    if (const auto h = number_field(dlg, 11102, true)) m.list_height = static_cast<int>(std::clamp(*h, 2L, 15L));
    m.port = port_field(dlg, 11112, m.port);
    m.smtp_host = trimmed(field(dlg, 11113, 80));
    m.smtp_return = field(dlg, 11108, 80);
    m.send_by_smtp = by_smtp;
    const auto interval = number_field(dlg, 11107, true);
    // Unlike the other numbers, a bad entry does not keep the old value: an empty field, text, 0
    // or a negative number becomes 1, and anything above 99999 becomes 99999.
    m.mailcheck_interval = interval && *interval >= 1 ? static_cast<int>(std::min(*interval, 99999L)) : 1;
    m.savedir = save_directory(dlg, 11109, "mail");
    m.login_new_only = is_dlg_button_checked(dlg, 11111);
    m.autologin = is_dlg_button_checked(dlg, 11114);
    m.retain_local = is_dlg_button_checked(dlg, 11116);
    write_setting("pop", "mailbox", m.mailbox);
    write_setting("pop", "list_height", std::to_string(m.list_height));
    write_setting("pop", "protocol", m.send_by_smtp ? "smtp" : "pop3");
    write_setting("pop", "mailcheck_interval", std::to_string(m.mailcheck_interval));
    write_setting("pop", "smtp_return", m.smtp_return);
    write_setting("pop", "savedir", m.savedir);
    write_setting("pop", "login_messages", m.login_new_only ? "new" : "all");
    write_setting("pop", "port", std::to_string(m.port));
    write_setting("pop", "smtp_host", m.smtp_host);
    write_setting("pop", "autologin", on_off(m.autologin));
    write_setting("pop", "retain", m.retain_local ? "local" : "remote");
    end_dialog(dlg, 1);
}

// ---- lpr Setup (118) ----

bool lpr_dialog_open() { return lpr_hooks().dialog && is_window(lpr_hooks().dialog()); }

void init_lpr(Hwnd dlg) {
    const LprSettings& l = settings().lpr;
    set_dlg_item_text(dlg, 11804, l.host);
    set_dlg_item_text(dlg, 11805, l.queue);
    set_dlg_item_text(dlg, 11806, l.username);
    // An lpr dialog counts as open only when its hook is set and names an existing window; without
    // the hook OK stays enabled.
    if (lpr_dialog_open()) enable_dlg_item(dlg, kOk, false);
}

void ok_lpr(Hwnd dlg) {
    LprSettings& l = settings().lpr;
    // The text is cut to its limit first and trimmed afterwards, so leading blanks count towards
    // the 63 bytes.
    l.host = trimmed(field(dlg, 11804, 63));
    l.queue = trimmed(field(dlg, 11805, 31));
    l.username = trimmed(field(dlg, 11806, 31));
    write_setting("lpr", "host", l.host);
    write_setting("lpr", "queue", l.queue);
    write_setting("lpr", "username", l.username);
    end_dialog(dlg, 1);
}

// ---- the shared procedure ----

void init_dialog(Hwnd dlg, int resource) {
    // A resource without a case, such as About, opens with its controls as the resource defines
    // them.
    switch (resource) {
    case kServers: init_servers(dlg); break;
    case kConsole: init_console(dlg); break;
    case kFtp: init_ftp(dlg); break;
    case kNews: init_news(dlg); break;
    case kMail: init_mail(dlg); break;
    case kLpr: init_lpr(dlg); break;
    default: break;
    }
}

// Each ok function closes the dialog itself. That lets one of them refuse, as ok_mail() does when
// the SMTP host is missing, and leave the dialog open.
void ok_dialog(Hwnd dlg, int resource) {
    switch (resource) {
    case kServers: ok_servers(dlg); break;
    case kConsole: ok_console(dlg); break;
    case kFtp: ok_ftp(dlg); break;
    case kNews: ok_news(dlg); break;
    case kMail: ok_mail(dlg); break;
    case kLpr: ok_lpr(dlg); break;
    default: break;
    }
}

void on_command(Hwnd dlg, int resource, int id, unsigned code) {
    if (resource == kAbout) return end_dialog(dlg, 1);  // any button closes it
    switch (id) {
    case kOk:
        // Return may reach a disabled OK through the keyboard; it does nothing then.
        if (is_dlg_item_enabled(dlg, kOk)) ok_dialog(dlg, resource);
        break;
    case kCancel: end_dialog(dlg, 0); break;
    // Help leaves the dialog open and its controls unchanged.
    case kHelp: show_help_context(help_context(resource)); break;
    // Only the mail dialog reacts, and only to a change of the text; other notifications from this
    // field are ignored.
    case 11108:
        if (resource == kMail && code == EN_CHANGE) follow_return_address(dlg);
        break;
    default: break;
    }
}

// The resource is taken from g_current for each message, since the procedure is not told which
// dialog it serves.
LResult settings_proc(Hwnd dlg, unsigned msg, WParam wparam, LParam) {
    switch (msg) {
    case WM_INITDIALOG: init_dialog(dlg, g_current); return 1;
    case WM_COMMAND: on_command(dlg, g_current, command_id(wparam), command_code(wparam)); return 0;
    case WM_CLOSE: end_dialog(dlg, 0); return 0;
    default: return 0;
    }
}

}  // namespace

int run_settings_dialog(Hwnd owner, int resource) {
    // Kept so that a settings dialog opened while another is showing can hand g_current back;
    // without this the outer dialog's next command would go to the wrong handlers.
    const int outer = g_current;
    g_current = resource;
    const int result = run_dialog_box(owner, resource, settings_proc);
    g_current = outer;
    return result;
}
