/*
 * Builds the texts of a print job and converts its data, without touching the network or any
 * shared state. Dropped paths are joined into one list, from which names are later taken one at a
 * time, so the quoting done by the first function must suit the parsing of the second. Sizes are
 * counted on the same converted bytes that are sent, because the server is told the length before
 * the data.
 */
#include "lpr/lpr_format.h"

#include "shell/text_helpers.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

constexpr int kCtrlZ = 26;

// Without the cast, bytes from 128 up could be negative and count as blanks, which would eat
// accented letters at the ends of a name.
bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= ' ' || c == 127; }
bool ends_unquoted_name(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string without_leading_blanks(const std::string& text, std::size_t from) {
    while (from < text.size() && is_blank_or_control(text[from])) ++from;
    return text.substr(from);
}

void drop_trailing_blanks(std::string& text) {
    while (!text.empty() && is_blank_or_control(text.back())) text.pop_back();
}

// Three digits are the least, not the most: job 7 on mx.test gives dfA007mx.test, job 1234 gives
// dfA1234mx.test.
std::string numbered_name(const char* prefix, unsigned job, const std::string& host) {
    char number[16];
    std::snprintf(number, sizeof number, "%03u", job);
    return prefix + std::string(number) + host;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// 731 and any value outside the range give 721.
int lpr_next_local_port(int port) {
    return port >= kLprFirstLocalPort && port < kLprLastLocalPort ? port + 1 : kLprFirstLocalPort;
}

// From "my file.ps" b.ps, with the first name in double quotes, it returns my file.ps and leaves
// b.ps in the list. A quote that is never closed takes the whole rest as the name.
std::string lpr_take_next_name(std::string& list) {
    std::string rest = without_leading_blanks(list, 0);
    std::string name;
    std::size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        name = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        end = close == std::string::npos ? rest.size() : close + 1;
    } else {
        while (end < rest.size() && !ends_unquoted_name(rest[end])) ++end;
        name = rest.substr(0, end);
    }
    drop_trailing_blanks(name);
    list = without_leading_blanks(rest, end);
    return name;
}

std::string lpr_dropped_file_list(const std::string& dropped_paths) {
    std::string list;
    std::size_t taken = 0;
    std::size_t start = 0;
    while (taken < kLprMaxDroppedFiles && start < dropped_paths.size()) {
        std::size_t end = dropped_paths.find('\n', start);
        if (end == std::string::npos) end = dropped_paths.size();
        std::string name = dropped_paths.substr(start, end - start);
        start = end + 1;
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (name.empty()) continue;
        if (name.find_first_of(" \t") != std::string::npos) name = '"' + name + '"';
        const std::size_t needed = name.size() + (list.empty() ? 0 : 1);
        // The first name that does not fit ends the list, even if a later one is shorter. Names
        // are left out whole, never cut.
        if (list.size() + needed > kLprFileListMax) break;
        if (!list.empty()) list += ' ';
        list += name;
        ++taken;
    }
    return list;
}

// Without a dot, find gives npos and the whole name is returned.
std::string lpr_short_host(const std::string& host) { return host.substr(0, host.find('.')); }

std::string lpr_data_file_name(unsigned job, const std::string& host) { return numbered_name("dfA", job, host); }

std::string lpr_control_file_name(unsigned job, const std::string& host) {
    return numbered_name("cfA", job, lpr_short_host(host));
}

std::vector<LprControlLine> lpr_control_lines(const LprControlJob& job) {
    const std::string short_host = lpr_short_host(job.host);
    const std::string base = base_name(job.name);
    std::vector<LprControlLine> all = {{'H', short_host}, {'P', job.user}};
    if (job.banner) {
        all.push_back({'J', base});
        all.push_back({'C', short_host});
        all.push_back({'L', job.user});
    }
    all.push_back({job.binary ? 'l' : 'f', job.data_file_name});
    all.push_back({'N', base});
    all.push_back({'U', job.data_file_name});
    // An empty user or host thus drops its line instead of sending a bare letter.
    std::vector<LprControlLine> sent;
    for (auto& line : all)
        if (!line.text.empty()) sent.push_back(std::move(line));
    return sent;
}

std::string lpr_control_file(const std::vector<LprControlLine>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line.letter;
        text += line.text;
        text += '\n';
    }
    return text;
}

LprDataReader::LprDataReader(std::FILE* file, bool binary, unsigned long limit)
    : file_(file), binary_(binary), left_(limit) {}

int LprDataReader::next_byte() {
    // Ctrl-Z ends the data but not the file, so without this flag the next call would go on
    // reading behind it.
    if (ended_) return EOF;
    int c = std::getc(file_);
    if (!binary_) {
        if (c == kCtrlZ) c = EOF;
        if (c == '\r') {
            const int after = std::getc(file_);
            if (after == '\n') c = '\n';
            else if (after != EOF) std::ungetc(after, file_);
        }
    }
    if (c == EOF) ended_ = true;
    return c;
}

std::size_t LprDataReader::read(char* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && left_ > 0) {
        const int c = next_byte();
        if (c == EOF) break;
        out[n++] = static_cast<char>(c);
        --left_;
    }
    return n;
}

std::optional<unsigned long> lpr_file_data_size(const std::string& path, bool binary) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    if (binary) {
        std::error_code ec;
        const auto length = std::filesystem::file_size(path, ec);
        if (ec) return std::nullopt;
        return static_cast<unsigned long>(length);
    }
    // Text mode is counted by running the reader that later sends the file, so the announced size
    // follows the same conversion.
    LprDataReader reader(file.get(), false);
    unsigned long total = 0;
    char block[4096];
    while (const std::size_t n = reader.read(block, sizeof block)) total += n;
    return total;
}

// Unlike the file reader, this drops lone carriage returns too and does not stop at Ctrl-Z.
std::string lpr_clipboard_data(const std::string& text, bool binary) {
    if (binary) return text;
    std::string data;
    data.reserve(text.size());
    for (char c : text)
        if (c != '\r') data += c;
    return data;
}
