// ALIAS.RC: "name: address text" lines of the data directory; '#' starts a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct MailAlias {
    std::string name;       // the text before the first ':'
    std::string addresses;  // one or more addresses separated by commas
};

// Lines (LF or CR LF). A line starting with '#' is a comment; elsewhere a '#' starts one
// and the blanks before it go too. Lines without ':' or without an address are skipped.
std::vector<MailAlias> parse_aliases(std::string_view text);

// The alias file of a data directory: an existing "alias.rc" in any case, else "ALIAS.RC".
std::string alias_file_path(const std::string& data_dir);
std::vector<MailAlias> aliases_load(const std::string& path);

// Adds "name: addresses" at the end (the alias cut to 200 bytes, the addresses to 512),
// rewriting the file whole so a failed write leaves it as it was. False with error set
// when the write fails or a field holds a line break (or the name a ':' or '#').
bool alias_append(const std::string& path, const std::string& name, const std::string& addresses,
                  std::string& error);
