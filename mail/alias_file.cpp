/*
 * Parses the alias file and adds entries to it. Parsing walks views over the text and copies only
 * the entries it keeps, in file order and with repeated names left in. Appending builds the
 * complete new text in memory before replace_private_file is called, so the checks and the read
 * come before any write.
 */
#include "mail/alias_file.h"

#include "mail/private_file.h"

#include <filesystem>
#include <strings.h>

namespace {

bool is_space_or_control(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view strip_right(std::string_view s) {
    while (!s.empty() && is_space_or_control(s.back())) s.remove_suffix(1);
    return s;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n", 0) != std::string::npos || s.find('\0') != std::string::npos; }

}  // namespace

std::vector<MailAlias> parse_aliases(std::string_view text) {
    std::vector<MailAlias> aliases;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // A last line without a line feed has end at the text's size, so this step also ends the
        // loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        // Trailing blanks go only when a comment is cut: "ops: x@host # night" becomes "ops:
        // x@host". A line left without a colon is then skipped below.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = strip_right(line.substr(0, hash));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view address = line.substr(colon + 1);
        while (!address.empty() && is_space_or_control(address.front())) address.remove_prefix(1);
        if (address.empty()) continue;
        aliases.push_back({std::string(line.substr(0, colon)), std::string(address)});
    }
    return aliases;
}

std::string alias_file_path(const std::string& data_dir) {
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty range, and the default
    // name is returned.
    for (const auto& e : std::filesystem::directory_iterator(data_dir, ec)) {
        const std::string n = e.path().filename().string();
        if (strcasecmp(n.c_str(), "alias.rc") == 0) return data_dir + "/" + n;
    }
    return data_dir + "/ALIAS.RC";
}

std::vector<MailAlias> aliases_load(const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text)) return {};
    return parse_aliases(text);
}

bool alias_append(const std::string& path, const std::string& name, const std::string& addresses,
                  std::string& error) {
    const std::string n = name.substr(0, 200), a = addresses.substr(0, 512);
    // A ':' in the name would move the split and a '#' would start a comment when the line is read
    // back.
    if (n.empty() || a.empty() || has_line_break(n) || has_line_break(a) ||
        n.find_first_of(":#") != std::string::npos) {
        error = "the alias '" + n + "' cannot be written as one line";
        return false;
    }
    std::string text;
    std::error_code ec;
    // A missing file counts as empty text. An existing one that cannot be read must stop here, or
    // the rewrite would replace its entries with the new one alone.
    if (std::filesystem::exists(path, ec) && !read_whole_file(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    // Without this the new entry would run on from an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += n + ": " + a + "\n";
    return replace_private_file(path, text, error);
}
