// The texts and byte counts of an RFC 1179 print job: local ports, the list of names to
// print, data and control file names, the control file, and the data as it goes on the wire.
// No sockets here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kLprServerPort = 515;
// Jobs go out from reserved ports in turn: 721, 722, ... 731, 721, ...
inline constexpr int kLprFirstLocalPort = 721;
inline constexpr int kLprLastLocalPort = 731;
inline constexpr int kLprInitialLocalPort = 720;

inline constexpr std::size_t kLprHostMax = 63;
inline constexpr std::size_t kLprQueueMax = 31;
inline constexpr std::size_t kLprUserMax = 31;
inline constexpr std::size_t kLprFileNameMax = 259;
inline constexpr std::size_t kLprFileListMax = 2079;
inline constexpr std::size_t kLprMaxDroppedFiles = 8;

// The name a clipboard job prints under.
inline constexpr const char* kLprClipboardName = "clipboard";

// The port after `port` in the 721-731 cycle (720, the initial value, gives 721).
int lpr_next_local_port(int port);

// Takes the next name off the front of a blank-separated list: leading blanks and control
// characters are skipped; a name in double quotes may hold blanks; otherwise the name ends
// at a blank, tab, CR or LF. The list keeps the rest without its leading blanks, so it is
// empty once nothing but blanks is left.
std::string lpr_take_next_name(std::string& list);

// The file list for dropped files (paths one per line): at most eight names in their
// order, joined with single blanks, quoted when they hold blanks; never past the list's size.
std::string lpr_dropped_file_list(const std::string& dropped_paths);

// The host name up to its first '.'.
std::string lpr_short_host(const std::string& host);
// "dfA%03d" + the full host name; "cfA%03d" + the short host name.
std::string lpr_data_file_name(unsigned job, const std::string& host);
std::string lpr_control_file_name(unsigned job, const std::string& host);

// What the control file describes.
struct LprControlJob {
    std::string host;            // the full local host name
    std::string user;
    std::string name;            // the file printed, or "clipboard"
    std::string data_file_name;  // lpr_data_file_name()
    bool banner = true;
    bool binary = false;
};
struct LprControlLine {
    char letter;
    std::string text;
};
// The lines in their order H P J C L f|l N U; J, C and L only with a banner; a line whose
// text is empty is left out.
std::vector<LprControlLine> lpr_control_lines(const LprControlJob& job);
// Every line as its letter, its text and a line feed.
std::string lpr_control_file(const std::vector<LprControlLine>& lines);

// The data of a file as it is sent. Text mode stops at the first Ctrl-Z and drops each
// carriage return that directly precedes a line feed; binary mode passes every byte.
// At most `limit` bytes come out, so the data never runs past the size announced for it.
class LprDataReader {
public:
    LprDataReader(std::FILE* file, bool binary, unsigned long limit = static_cast<unsigned long>(-1));
    // Up to max bytes into out; 0 at the end of the data.
    std::size_t read(char* out, std::size_t max);

private:
    int next_byte();
    std::FILE* file_;
    bool binary_;
    unsigned long left_;
    bool ended_ = false;
};

// The byte count announced for a file (the length in binary mode, the bytes LprDataReader
// gives in text mode); none when the file cannot be opened.
std::optional<unsigned long> lpr_file_data_size(const std::string& path, bool binary);
// Clipboard text as it is sent: without carriage returns in text mode, unchanged in binary.
std::string lpr_clipboard_data(const std::string& text, bool binary);
