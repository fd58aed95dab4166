// What an FTP client sends the server: command lines with Telnet commands and junk, PORT
// arguments, user names, and the directory message a guest cannot plant but a user can.
// The cleaned line is plain, PORT accepts only numbers of 0-255, and a directory message
// never holds a line that could end the reply it is sent in.
#include "fuzz/fuzz_support.h"
#include "servers/ftp_server_internal.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <string>

namespace {

bool ends_a_reply(const std::string& line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == ' ';
}

void check_line(const std::string& raw) {
    const std::string line = ftpd::command_line_from(raw);
    fuzz::check(line.empty() || static_cast<unsigned char>(line.back()) > ' ', "no trailing blank or control", line);
    for (char c : line) {
        if (static_cast<unsigned char>(c) <= ' ') break;
        fuzz::check(!std::islower(static_cast<unsigned char>(c)), "the command word is upper-cased", line);
    }
    fuzz::check(ftpd::command_line_from(line) == line || line.find('\xff') != std::string::npos,
                "cleaning a clean line changes nothing", line);
    const std::string user = ftpd::user_name_from(raw);
    fuzz::check(user.size() <= ftpd::kUserMax, "user names are bounded", user);
    for (char c : user) fuzz::check(static_cast<unsigned char>(c) >= ' ', "user names are printable", user);
}

void check_port(const std::string& arg) {
    unsigned n[6] = {};
    bool in_range = false;
    if (!ftpd::parse_port_numbers(arg, n, in_range) || !in_range) return;
    for (unsigned v : n) fuzz::check(v <= 255, "PORT numbers are bytes", arg);
}

void check_message(const std::string& text) {
    const std::string path = fuzz::scratch_dir() + "/message.ftp";
    fuzz::put_file(path, text);
    const std::string reply = ftpd::continuation_lines("250", path);
    if (reply.empty()) return;
    fuzz::check(reply.rfind("250-", 0) == 0, "the message opens a multi-line reply", reply);
    std::size_t start = 0;
    for (std::size_t end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = reply.substr(start, end - start);
        fuzz::check(!ends_a_reply(line), "no message line ends the reply", line);
        for (char c : line) fuzz::check(static_cast<unsigned char>(c) >= ' ' && c != '\x7f', "no control bytes", line);
    }
    fuzz::check(start == reply.size(), "every line ends with CR LF", reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string line = in.ConsumeRandomLengthString(2048);
    check_line(line);
    check_port(in.ConsumeRandomLengthString(256));
    check_message(in.ConsumeBytesAsString(in.remaining_bytes()));
    return 0;
}
