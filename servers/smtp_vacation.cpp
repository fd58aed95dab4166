/*
 * Decides whether an incoming message gets a vacation reply and remembers who was answered. One
 * function judges the sender and headers, one finds the reply text in the recipient's folder, and
 * one consults and rewrites that folder's list of senders and times. note_reply_to records the
 * sender as it answers true, so it belongs last, when a reply is really about to go out.
 */
#include "servers/smtp_vacation.h"

#include "mail/private_file.h"
#include "platform/ascii.h"
#include "servers/server_paths.h"

#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace smtpd {
namespace {

constexpr const char* kSentList = "vacation.sent";
constexpr std::size_t kSentListMax = 1000;  // senders remembered per folder

constexpr std::string_view kHeaderBlanks = " \t\r\n";

// The unfolded value of the first header field `name` (lower case), or nothing.
bool header_value(const std::string& headers, const std::string& name, std::string& value) {
    std::istringstream in(headers);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Once the field is found, lines starting with a space or tab are folded parts of it; the
        // first other line ends the value.
        if (found) {
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                value += line;
                continue;
            }
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && ascii_lower(trim_blanks(std::string_view(line).substr(0, colon), kHeaderBlanks)) == name) {
            value = line.substr(colon + 1);
            found = true;
        }
    }
    value = ascii_lower(trim_blanks(value, kHeaderBlanks));
    return found;
}

}  // namespace

bool wants_automatic_reply(const std::string& sender, const std::string& headers) {
    if (sender.empty()) return false;
    // Without an '@', find gives npos and the whole sender is the local part.
    const std::string local = ascii_lower(std::string_view(sender).substr(0, sender.find('@')));
    if (local == "mailer-daemon" || local == "postmaster" || local.rfind("owner-", 0) == 0 ||
        (local.size() >= 8 && local.compare(local.size() - 8, 8, "-request") == 0))
        return false;
    std::string v;
    // Parameters are cut at the ';' first, so "no; x=1" still counts as "no".
    if (header_value(headers, "auto-submitted", v) && v.substr(0, v.find(';')) != "no") return false;
    if (header_value(headers, "precedence", v) && (v == "bulk" || v == "list" || v == "junk")) return false;
    if (header_value(headers, "list-id", v)) return false;
    return true;
}

std::string vacation_message_of(const std::string& folder) {
    if (folder.empty()) return {};
    DIR* d = opendir(folder.c_str());
    if (!d) return {};
    std::string found;
    // Entries that differ only in case all match, and the last one readdir yields wins.
    while (dirent* e = readdir(d))
        if (strcasecmp(e->d_name, "vacation.msg") == 0) found = join_path(folder, e->d_name);
    closedir(d);
    return found;
}

bool note_reply_to(const std::string& folder, const std::string& sender, long now) {
    const std::string path = join_path(folder, kSentList);
    const std::string who = ascii_lower(sender);
    std::vector<std::pair<std::string, long>> kept;
    bool recent = false;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address;
        long when = 0;
        // Malformed and expired lines are left out of kept, so the next rewrite prunes them; an
        // entry exactly kVacationInterval old has expired.
        if (!(fields >> address >> when) || now - when >= kVacationInterval) continue;
        if (address == who) recent = true;
        kept.emplace_back(address, when);
    }
    // Returning without a write keeps the old time, so a sender who writes daily is answered again
    // after 7 days.
    if (recent) return false;
    kept.emplace_back(who, now);
    // New notes go at the end, so the front holds the earliest: with 1001 entries, one is erased
    // there.
    if (kept.size() > kSentListMax) kept.erase(kept.begin(), kept.end() - kSentListMax);
    std::string text;
    for (const auto& [address, when] : kept) text += address + " " + std::to_string(when) + "\n";
    // Replaced whole, so a full disk never leaves half a list; a failure still answers, as
    // the list is only a courtesy to the sender.
    std::string error;
    replace_private_file(path, text, error);
    return true;
}

}  // namespace smtpd
