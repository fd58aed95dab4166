/*
 * Loads the program's settings file into one process-wide Settings object, section by section.
 * Small typed readers turn each key's text into a value and replace missing or unusable input with
 * a default, so loading reports no errors. All of them find the file through ini(), which is why
 * load_configuration must store the path before it calls a section loader. read_setting and
 * write_setting work on the same file directly and leave the loaded object as it is.
 */
#include "shell/config.h"
#include "platform/ascii.h"

#include "platform/profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace {

// ---------------------------------------------------------------- text helpers

std::string_view trim(std::string_view s) { return trim_blanks(s); }

// The leading decimal number of the text (optional '-'), or nothing when it has none.
std::optional<int> leading_int(std::string_view text) {
    // from_chars does not skip blanks, hence the trim. Text after the digits is ignored ("12abc"
    // gives 12), while "+5" and a number too large for int give nothing.
    text = trim(text);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    (void)end;
    return value;
}

// True when the whole text is one decimal integer.
bool is_integer(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike leading_int, this neither trims nor tolerates a tail, so " 5" and "5x" both fail.
    return ec == std::errc() && end == text.data() + text.size();
}

// The size test keeps the root directory "/" from becoming an empty path.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string below(const std::string& dir, const char* name) {
    // An empty dir gives a relative name rather than one under "/", and the root gets no second
    // slash.
    if (dir.empty()) return name;
    return dir == "/" ? dir + name : dir + '/' + name;
}

// ---------------------------------------------------------------- reading keys

const std::string& ini() { return settings().ini_file; }

// The key's text cut to width; a missing key or an empty value gives default_value.
std::string text(const char* section, const char* key, const std::string& default_value, std::size_t width = 255) {
    // Asking with an empty default makes a missing key and an empty value look alike, so both end
    // in default_value. That fallback is not cut to width.
    auto value = get_profile_string(section, key, "", ini(), width);
    return value.empty() ? default_value : value;
}

// A directory key: blanks or an empty value count as missing; no trailing '/'.
std::string directory(const char* section, const char* key, const std::string& default_value,
                      std::size_t width = 260) {
    return without_trailing_slashes(text(section, key, default_value, width));
}

// "ON"/"OFF" keys and "on"/"off" keys with default "off": on only when the value is `on`.
bool value_is(const char* section, const char* key, const char* default_value, std::string_view word) {
    // A value that is neither expected word compares unequal, so a misspelt switch reads as off
    // here and as on in on_unless_off.
    return equals_nocase(text(section, key, default_value), word);
}

// "on"/"off" keys with default "on": off only when the value is "off".
bool on_unless_off(const char* section, const char* key) { return !value_is(section, key, "on", "off"); }

int number(const char* section, const char* key, int default_value) {
    return get_profile_int(section, key, default_value, ini());
}

int at_least(const char* section, const char* key, int default_value, int lowest) {
    // A value that is too low is raised to lowest, whereas positive_or_default drops it in favour
    // of the default.
    return std::max(number(section, key, default_value), lowest);
}

// A port outside 1-65535 reads as its default.
int port(const char* section, const char* key, int default_value) {
    const int value = number(section, key, default_value);
    // default_value is returned unchecked, which lets a caller pass 0 to mean "not set".
    return value >= 1 && value <= 65535 ? value : default_value;
}

// A number that must be one: "not a number" gives default_value, as does a value below lowest.
int positive_or_default(const char* section, const char* key, int default_value, int lowest) {
    const auto value = leading_int(text(section, key, ""));
    // With default 500 and lowest 1, "20" gives 20, while "0", "abc" and a missing key all give
    // 500.
    return value && *value >= lowest ? *value : default_value;
}

int list_height(const char* section) {
    // A missing or non-numeric height is 5; a number is clamped, so 1 becomes 2 and 40 becomes 15.
    return std::clamp(leading_int(text(section, "list_height", "")).value_or(5), 2, 15);
}

std::optional<Colour> colour(const char* section, const char* key) {
    const auto value = text(section, key, "");
    // An unset colour stays distinct from black, which is what parse_colour would make of an empty
    // text.
    if (value.empty()) return std::nullopt;
    return parse_colour(value);
}

// "a,b": the pair when both are numbers.
std::optional<WindowPair> two_numbers(std::string_view value) {
    const auto comma = value.find(',');
    if (comma == value.npos) return std::nullopt;
    const auto a = leading_int(value.substr(0, comma));
    // Only the leading number of the remainder counts, so "1,2,3" gives the pair 1 and 2.
    const auto b = leading_int(value.substr(comma + 1));
    if (!a || !b) return std::nullopt;
    return WindowPair{*a, *b};
}

WindowPair window_pair(const char* section, const char* key, const char* default_value) {
    // default_value stands in only for a missing or empty key; text that is present but not a pair
    // gives a default-constructed WindowPair.
    return two_numbers(text(section, key, default_value)).value_or(WindowPair{});
}

// "x,y,w,h": fields are taken in order up to the first missing one or the first that is not
// a number; the rest stay -1.
WindowRect window_rect(std::string_view value) {
    WindowRect rect;
    for (int* field : {&rect.x, &rect.y, &rect.w, &rect.h}) {
        if (value.empty()) break;
        const auto comma = value.find(',');
        const auto n = leading_int(value.substr(0, comma));
        // Later fields are not read past a gap: "10,20,,40" sets x and y, and leaves w and h at
        // -1.
        if (!n) break;
        *field = *n;
        value = comma == value.npos ? std::string_view() : value.substr(comma + 1);
    }
    return rect;
}

std::array<std::string, kAutoStartEntries> auto_start_list(std::string_view value) {
    std::array<std::string, kAutoStartEntries> names;
    std::size_t count = 0;
    while (count < names.size() && !value.empty()) {
        const auto comma = value.find(',');
        const auto name = trim(value.substr(0, comma));
        // Blank names take no slot, so "a,,b" fills the first two entries. Longer names are cut to
        // kAutoStartNameChars, and names beyond the array's size are ignored.
        if (!name.empty()) names[count++] = std::string(name.substr(0, kAutoStartNameChars));
        value = comma == value.npos ? std::string_view() : value.substr(comma + 1);
    }
    return names;
}

// "hours:minutes" as two integers around a colon; anything else is not a schedule.
std::string download_time(const std::string& value) {
    const auto colon = value.find(':');
    if (colon == value.npos) return {};
    const std::string_view v(value);
    // The accepted text is returned unchanged: "7:30" passes, while "7: 30" and "7:30 pm" give an
    // empty string.
    return is_integer(v.substr(0, colon)) && is_integer(v.substr(colon + 1)) ? value : std::string();
}

// A password in inet.ini is honoured only when group and others cannot read the file
// (the rule ftp(1) applies to ~/.netrc).
bool private_to_owner(const std::string& file) {
    struct stat st {};
    // A file that cannot be examined counts as not private. Mode 0600 passes; 0640 and 0604 do
    // not.
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) == 0;
}

void create_directory(const std::string& dir) {
    // The error_code overload keeps a failed creation from throwing out of the loading of
    // settings.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows when a file is opened there
}

// ---------------------------------------------------------------- the sections

void load_servers(ServerSettings& s, const std::string& data_dir) {
    s.ftp_wanted = value_is("servers", "ftp", "OFF", "on");
    s.rcp_wanted = value_is("servers", "rcp", "OFF", "on");
    s.smtp_wanted = value_is("servers", "smtp", "OFF", "on");
    s.passfile = text("servers", "passfile", "");
    s.ftp_logindir = directory("servers", "ftp_logindir", "");
    // The directory is sought in three steps: ftp_logindir, then login_dir, then the data
    // directory.
    if (s.ftp_logindir.empty()) s.ftp_logindir = directory("servers", "login_dir", data_dir);
    s.rcp_logindir = directory("servers", "rcp_logindir", data_dir);
    s.anonftp_dir = directory("servers", "anonftp_dir", "", 255);
    // Only the word "allow", or no value at all, turns this on; any other text turns it off.
    s.acl_allow_default = value_is("servers", "acl_default", "ALLOW", "allow");
    s.ftp_port = port("servers", "ftp_port", 21);
    s.rcp_port = port("servers", "rcp_port", 514);
    s.smtp_port = port("servers", "smtp_port", 25);
    s.smtp_max_clients = positive_or_default("servers", "smtp_max_clients", 10, 1);
    // The value is parsed as an int before it is widened, so a size above the int range falls back
    // to 33554432 instead of being capped.
    s.smtp_max_size = static_cast<std::uint64_t>(positive_or_default("servers", "smtp_max_size", 33554432, 1024));
    s.ftp_max_clients = at_least("servers", "ftp_max_clients", 10, 1);
    // With default 0, a missing or out-of-range end reads as 0, which the check below relies on:
    // 50000 with no maximum gives 0 < 50000, and both ends become 0.
    s.pasv_min_port = port("servers", "pasv_min_port", 0);
    s.pasv_max_port = port("servers", "pasv_max_port", 0);
    // A range that is not one (min above max, or only one end given) means any port.
    if (s.pasv_min_port == 0 || s.pasv_max_port < s.pasv_min_port) s.pasv_min_port = s.pasv_max_port = 0;
}

void load_console(ConsoleSettings& c) {
    c.start_hidden = value_is("console", "window", "visible", "hidden");
    c.winpos = window_rect(text("console", "winpos", ""));
    c.logging = value_is("console", "logging", "ON", "on");
    c.auto_start = auto_start_list(text("console", "auto_start", ""));
    c.editor = text("console", "editor", "NOTEPAD", 127);
    // Only the beginning is compared, so longer words that start with "async" count too.
    c.dispatch_async = begins_nocase(text("console", "dispatch", ""), "async");
    c.debug = value_is("console", "debug", "", "on");
}

void load_ftp(FtpSettings& f, const std::string& data_dir) {
    f.host = text("ftp", "host", "", 63);
    f.username = text("ftp", "username", "", 127);
    // When the file is readable by others the password is left empty, just as if the key were
    // missing.
    f.password = private_to_owner(ini()) ? text("ftp", "password", "", 127) : std::string();
    f.font = text("ftp", "font", "Courier,-13", 80);
    f.forecolor = colour("ftp", "forecolor");
    f.backcolor = colour("ftp", "backcolor");
    f.autologin = value_is("ftp", "autologin", "OFF", "on");
    f.logindir = directory("ftp", "logindir", data_dir);
    // The default is a subdirectory of the data directory, and whichever directory results is
    // created at once.
    f.savedir = directory("ftp", "savedir", below(data_dir, "ftp"));
    create_directory(f.savedir);
    // A missing key gives 5,5, but a value that is not two numbers gives 0,0.
    f.winpos = two_numbers(text("ftp", "winpos", "5,5")).value_or(WindowPair{0, 0});
    f.binary = begins_nocase(text("ftp", "filemode", "ascii"), "bin");
    f.hash = value_is("ftp", "hash", "off", "on");
    f.verbose = on_unless_off("ftp", "verbose");
    f.prompt = on_unless_off("ftp", "prompt");
    f.bell = value_is("ftp", "bell", "off", "on");
    f.passive = on_unless_off("ftp", "passive");
}

void load_news(NewsSettings& n, const std::string& data_dir) {
    n.host = text("nntp", "host", "", 255);
    n.port = port("nntp", "port", 119);
    n.font = text("nntp", "font", "SYSTEM", 80);
    n.forecolor = colour("nntp", "forecolor");
    n.backcolor = colour("nntp", "backcolor");
    n.winpos = window_pair("nntp", "winpos", "5,5");
    // The empty default is not a pair, so an unset size becomes a default-constructed WindowPair.
    n.winsize = window_pair("nntp", "winsize", "");
    n.list_height = list_height("nntp");
    n.article_limit = positive_or_default("nntp", "article_limit", 500, 1);
    n.expire = positive_or_default("nntp", "expire", 5, 1);
    n.download_time = download_time(text("nntp", "download_time", ""));
    n.savedir = directory("nntp", "savedir", below(data_dir, "news"));
    create_directory(n.savedir);
    n.view_multimedia = value_is("nntp", "viewmultimedia", "ON", "on");
    n.autologin = value_is("nntp", "autologin", "OFF", "on");
    n.posthdr_from = text("nntp", "posthdr_from", "", 127);
    n.posthdr_distrib = text("nntp", "posthdr_distrib", "", 20);
    n.posthdr_org = text("nntp", "posthdr_org", "", 80);
    // Default and lower limit are both 80, so this key can only widen the editor.
    n.editwidth = at_least("nntp", "editwidth", 80, 80);
}

void load_mail(MailSettings& m, const std::string& data_dir) {
    // security: "none", "starttls" (STLS) or "tls" (POP3S, whose port is 995 unless set).
    m.security = text("pop", "security", "none", 16);
    // The default port depends on m.security, so that key has to be read first. A port given in
    // the file wins in either case.
    m.port = port("pop", "port", equals_nocase(m.security, "tls") ? 995 : 110);
    m.mailbox = text("pop", "mailbox", "", 80);
    m.font = text("pop", "font", "SYSTEM", 80);
    m.forecolor = colour("pop", "forecolor");
    m.backcolor = colour("pop", "backcolor");
    m.mailcheck_interval = at_least("pop", "mailcheck_interval", 5, 1);
    // Only "local" sets this; a missing key or any other word means remote.
    m.retain_local = value_is("pop", "retain", "remote", "local");
    m.savedir = directory("pop", "savedir", below(data_dir, "mail"));
    create_directory(m.savedir);
    m.winpos = window_pair("pop", "winpos", "5,5");
    m.winsize = window_pair("pop", "winsize", "");
    m.list_height = list_height("pop");
    m.smtp_port = port("pop", "smtp_port", 25);
    m.smtp_host = text("pop", "smtp_host", "", 80);
    m.smtp_return = text("pop", "smtp_return", "", 80);
    // The default equals the word tested for, so SMTP is used unless another protocol is named.
    m.send_by_smtp = value_is("pop", "protocol", "smtp", "smtp");
    m.autologin = value_is("pop", "autologin", "OFF", "on");
    m.login_new_only = value_is("pop", "login_messages", "ALL", "new");
    m.editwidth = at_least("pop", "editwidth", 80, 80);
}

void load_lpr(LprSettings& l) {
    l.host = text("lpr", "host", "", 63);
    // "hostname" and, below, "qname" are second spellings of the keys, read only when the first
    // one is missing or empty.
    if (l.host.empty()) l.host = text("lpr", "hostname", "", 63);
    l.queue = text("lpr", "queue", "", 31);
    if (l.queue.empty()) l.queue = text("lpr", "qname", "", 31);
    l.username = text("lpr", "username", "", 31);
}

}  // namespace

Settings& settings() {
    // There is one object for the whole process. A reload assigns to it in place, so references to
    // it stay valid while the values and strings inside change.
    static Settings the_settings;
    return the_settings;
}

void load_configuration(const std::string& ini_file, const std::string& data_dir) {
    Settings& s = settings();
    // Starting from a fresh object keeps values of an earlier load from surviving. It also clears
    // ini_file, so the path must be set again before the loaders run.
    s = Settings{};
    s.ini_file = ini_file;
    // The data directory is stripped before use because the sections build their default
    // directories from it.
    s.data_dir = without_trailing_slashes(data_dir);
    load_servers(s.servers, s.data_dir);
    load_console(s.console);
    load_ftp(s.ftp, s.data_dir);
    load_news(s.news, s.data_dir);
    load_mail(s.mail, s.data_dir);
    load_lpr(s.lpr);
}

std::string read_setting(const std::string& section, const std::string& key,
                         const std::string& default_value, std::size_t max_chars) {
    // Follows the same rule as text(): an empty value counts as missing. It asks for the key
    // itself, so it can differ from what the last load put into settings().
    auto value = get_profile_string(section, key, "", ini(), max_chars);
    return value.empty() ? default_value : value;
}

bool write_setting(const std::string& section, const std::string& key, const std::string& value) {
    // Before a configuration is loaded there is no file name, and the call returns false without
    // writing. A successful write does not update settings(); the new value appears there after
    // the next load_configuration.
    return !ini().empty() && write_profile_string(section, key, value, ini());
}
