// The program's settings from inet.ini, read once at start-up by load_configuration().
//
// Every field holds what its key yields after the fallbacks: a missing key, an empty value and
// (for directory keys) a value of blanks all read as the default; texts are cut to their
// widths; numbers outside their range are pulled to it. Keys that their users read or write
// later ([nntp] expire-confirm, last-expire, SignatureFile; [pop] Attachment, Attachmethod,
// SignatureFile; [msgs]; [localio]) are not here: read them with read_setting().
#pragma once

#include "shell/colour.h"

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

// A window position or size; -1 means "not set, use the window's default".
struct WindowPair {
    int first = -1;   // x, or width
    int second = -1;  // y, or height
    bool set() const { return first != -1 || second != -1; }
    friend bool operator==(const WindowPair&, const WindowPair&) = default;
};

// [console] winpos: each field -1 when absent.
struct WindowRect {
    int x = -1;
    int y = -1;
    int w = -1;
    int h = -1;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

constexpr std::size_t kAutoStartEntries = 5;
constexpr std::size_t kAutoStartNameChars = 32;

struct ServerSettings {
    bool ftp_wanted = false;   // ftp "ON"
    bool rcp_wanted = false;   // rcp "ON"
    bool smtp_wanted = false;  // smtp "ON"
    std::string passfile;
    std::string ftp_logindir;  // ftp_logindir, else login_dir, else the data directory
    std::string rcp_logindir;  // else the data directory
    std::string anonftp_dir;
    bool acl_allow_default = true;  // acl_default "ALLOW"; anything else denies
    int ftp_port = 21;
    int rcp_port = 514;
    int smtp_port = 25;
    int smtp_max_clients = 10;                 // sessions at once; the next gets 421
    std::uint64_t smtp_max_size = 33554432;    // bytes of one message (SIZE), 552 beyond
    int ftp_max_clients = 10;  // FTP sessions at once; the next caller is told to come back
    int pasv_min_port = 0;     // passive data ports from min to max; 0 0: any port
    int pasv_max_port = 0;
};

struct ConsoleSettings {
    bool start_hidden = false;  // window "hidden"
    WindowRect winpos;
    bool logging = true;  // logging "ON"
    std::array<std::string, kAutoStartEntries> auto_start;  // unused entries ""
    std::string editor = "NOTEPAD";
    bool dispatch_async = false;  // dispatch beginning with "async"
    bool debug = false;           // debug "on"
};

// Also the switches handed to the FTP client's initialisation in one call.
struct FtpSettings {
    std::string host;
    std::string username;
    std::string password;  // only from an inet.ini that group and others cannot read
    std::string font = "Courier,-13";
    std::optional<Colour> forecolor;  // empty: the palette's text colour
    std::optional<Colour> backcolor;  // empty: the palette's base colour
    bool autologin = false;
    std::string logindir;
    std::string savedir;
    WindowPair winpos{5, 5};  // without a comma: 0,0
    bool binary = false;      // filemode beginning with "bin"
    bool hash = false;
    bool verbose = true;
    bool prompt = true;
    bool bell = false;
    bool passive = true;      // passive "off" = the server connects back (PORT) from the start
};

struct NewsSettings {
    std::string host;
    int port = 119;
    std::string font = "SYSTEM";
    std::optional<Colour> forecolor;
    std::optional<Colour> backcolor;
    WindowPair winpos{5, 5};
    WindowPair winsize;
    int list_height = 5;      // 2-15
    int article_limit = 500;  // >= 1
    int expire = 5;           // days, >= 1
    std::string download_time;  // "h:m" as written, or ""
    std::string savedir;
    bool view_multimedia = true;
    bool autologin = false;
    std::string posthdr_from;
    std::string posthdr_distrib;
    std::string posthdr_org;
    int editwidth = 80;  // >= 80
};

struct MailSettings {
    std::string security = "none";  // none, starttls or tls
    int port = 110;
    std::string mailbox;
    std::string font = "SYSTEM";
    std::optional<Colour> forecolor;
    std::optional<Colour> backcolor;
    int mailcheck_interval = 5;  // minutes, >= 1
    bool retain_local = false;   // retain "local"
    std::string savedir;
    WindowPair winpos{5, 5};
    WindowPair winsize;
    int list_height = 5;  // 2-15
    int smtp_port = 25;
    std::string smtp_host;
    std::string smtp_return;
    bool send_by_smtp = true;  // protocol "smtp"; anything else sends through the POP3 server
    bool autologin = false;
    bool login_new_only = false;  // login_messages "NEW"
    int editwidth = 80;           // >= 80
};

struct LprSettings {
    std::string host;   // host, else hostname
    std::string queue;  // queue, else qname
    std::string username;
};

struct Settings {
    std::string ini_file;  // the file load_configuration() read
    std::string data_dir;
    ServerSettings servers;
    ConsoleSettings console;
    FtpSettings ftp;
    NewsSettings news;
    MailSettings mail;
    LprSettings lpr;
};

// The program's one set of settings.
Settings& settings();

// Resets settings() and fills it from ini_file ([servers], [console], [ftp], [nntp], [pop],
// [lpr] in that order), then creates the ftp, news and mail save directories when missing.
// A missing or unreadable file reads like an empty one. Reports nothing.
void load_configuration(const std::string& ini_file, const std::string& data_dir);

// [section] key of the loaded inet.ini; a missing key or an empty value gives default_value.
std::string read_setting(const std::string& section, const std::string& key,
                         const std::string& default_value, std::size_t max_chars = 255);

// Writes [section] key to the loaded inet.ini (the rest of the file is kept). Does not change
// settings(): the caller updates the field it changed. Returns false when the write failed.
bool write_setting(const std::string& section, const std::string& key, const std::string& value);
