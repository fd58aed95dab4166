/*
 * Reads and writes mailbox definitions as text, one comma-separated line per mailbox. Loading
 * splits the text into lines and keeps the ones that parse; saving validates the whole list before
 * formatting it and replacing the file. The checks on saving mirror how the parser splits and
 * cuts, so what passes them reads back unchanged. A password found in an older line is decoded
 * into the definition but is lost at the next save.
 */
#include "mail/mailbox_defs.h"

#include "mail/private_file.h"

#include <strings.h>

namespace {

bool is_separator(char c) { return c == ',' || c == '\r' || c == '\n'; }

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// The classic reading: fields at commas, runs of separators counting as one.
std::vector<std::string_view> collapsed_fields(std::string_view line, std::size_t count) {
    // Because runs collapse, an empty field vanishes and later ones move left: "a,,b" gives "a"
    // and "b".
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (fields.size() < count) {
        while (pos < line.size() && is_separator(line[pos])) ++pos;
        if (pos >= line.size()) break;
        std::size_t end = pos;
        while (end < line.size() && !is_separator(line[end])) ++end;
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// Returns false for a line without a usable name, kind and location, which the caller drops.
bool parse_line(std::string_view line, MailboxDef& def) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::vector<std::string_view> f;
    std::string_view address;
    std::size_t commas = 0;
    for (char c : line) commas += c == ',';
    if (commas >= 5) {
        // The form this program writes: five fields, then the address as the rest of the
        // line, so "Doe, John <jd@example.org>" survives.
        std::size_t pos = 0;
        // At least five commas were counted, so find succeeds on each pass. "Work,remote,host,jd,
        // ,Doe, John" yields Work, remote, host, jd and a blank, leaving "Doe, John" as the
        // address.
        for (int i = 0; i < 5; ++i) {
            const std::size_t comma = line.find(',', pos);
            f.push_back(line.substr(pos, comma - pos));
            pos = comma + 1;
        }
        address = line.substr(pos);
    } else {
        f = collapsed_fields(line, 6);
        if (f.size() == 6) address = f[5];
        f.resize(std::min<std::size_t>(f.size(), 5));
    }
    if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty()) return false;
    def.name = cut(f[0], 32);
    // Any word other than "local", in either case, counts as remote.
    def.kind = strcasecmp(std::string(f[1]).c_str(), "local") == 0 ? MAILBOX_LOCAL : MAILBOX_REMOTE;
    def.location = cut(f[2], 259);
    if (f.size() > 3) def.user = cut(f[3], 32);
    // A leading blank marks an absent password, matching the " " that format_mailbox_definitions
    // writes.
    if (def.kind == MAILBOX_REMOTE && f.size() > 4 && !f[4].empty() && f[4][0] != ' ')
        def.legacy_password = unscramble_mailbox_password(f[4]);
    def.address = cut(address, 127);
    return true;
}

}  // namespace

std::string unscramble_mailbox_password(std::string_view stored) {
    std::string plain;
    unsigned char key = kMailboxScrambleKey;
    for (const char c : stored) {
        const auto b = static_cast<unsigned char>(c);
        plain += static_cast<char>(b ^ key);
        // The next key comes from the stored byte, not the decoded one, and wraps: after 0x41 it
        // is 0x42, after 0xFF it is 0.
        key = static_cast<unsigned char>(b + 1);
    }
    return plain;
}

std::vector<MailboxDef> parse_mailbox_definitions(std::string_view text) {
    std::vector<MailboxDef> defs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        MailboxDef def;
        if (parse_line(text.substr(pos, end - pos), def)) defs.push_back(std::move(def));
        // For a last line without a newline, this steps past the end and stops the loop.
        pos = end + 1;
    }
    return defs;
}

// Does no checking itself: a comma in the name, location or user would shift the fields on
// reading.
std::string format_mailbox_definitions(const std::vector<MailboxDef>& defs) {
    std::string out;
    for (const MailboxDef& d : defs)
        // SECURITY: no password is ever written; " " tells every reader there is none.
        out += d.name + "," + (d.kind == MAILBOX_LOCAL ? "local" : "remote") + "," + d.location + "," + d.user +
               ", ," + d.address + "\n";
    return out;
}

// Returns an empty string when the definition can be saved. The address may hold commas, since it
// is read as the rest of the line.
std::string mailbox_definition_problem(const MailboxDef& d) {
    if (d.name.empty()) return "the mailbox has no name";
    if (d.location.empty()) return "mailbox '" + d.name + "' has no location";
    for (const std::string* s : {&d.name, &d.location, &d.user})
        if (s->find(',') != std::string::npos) return "mailbox '" + d.name + "': a comma in '" + *s + "'";
    for (const std::string* s : {&d.name, &d.location, &d.user, &d.address})
        for (const char c : *s)
            if (c == '\r' || c == '\n' || c == '\0') return "mailbox '" + d.name + "': a line break in a field";
    // The name is also the key of its counter in inet.ini's [msgs].
    if (d.name.find_first_of("=[];#") != std::string::npos || d.name.front() == ' ' || d.name.back() == ' ')
        return "mailbox '" + d.name + "': the name cannot hold '=', '[', ']', ';', '#' or outer blanks";
    // The same limits at which parse_line cuts.
    if (d.name.size() > 32 || d.user.size() > 32 || d.location.size() > 259 || d.address.size() > 127)
        return "mailbox '" + d.name + "': a field is too long";
    return "";
}

std::string mailbox_rc_path(const std::string& data_dir) { return data_dir + "/mailbox.rc"; }

// An unreadable file gives an empty list, just as an empty one does.
std::vector<MailboxDef> mailboxes_load(const std::string& path) {
    std::string text;
    if (!read_whole_file(path, text)) return {};
    return parse_mailbox_definitions(text);
}

bool mailboxes_save(const std::string& path, const std::vector<MailboxDef>& defs, std::string& error) {
    // One bad definition stops the save before the file is touched.
    for (const MailboxDef& d : defs) {
        error = mailbox_definition_problem(d);
        if (!error.empty()) return false;
    }
    return replace_private_file(path, format_mailbox_definitions(defs), error);
}

// Matches case exactly; among duplicates the first wins, and -1 means none.
int mailbox_find(const std::vector<MailboxDef>& defs, const std::string& name) {
    for (std::size_t i = 0; i < defs.size(); ++i)
        if (defs[i].name == name) return static_cast<int>(i);
    return -1;
}
