/*
 * Turns user text into header fields for mail and news. Free text goes through header_safe, then
 * encode_phrase if it is not ASCII, then fold; address lists are cut by split_addresses, encoded
 * one by one and folded only between addresses. Cleaning comes before encoding and folding, so the
 * line breaks in a finished field are those added here. The date, the message id and the host name
 * are made separately, and local_fqdn remembers its last lookup in static variables.
 */
#include "mail/send/header_encoding.h"

#include "comm/comm.h"
#include "mail/mime/decoders.h"

#include <netdb.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kFoldColumn = 78;
// An encoded word may be 75 characters: "=?utf-8?B?" + text + "?=" leaves 63 for the text,
// which carries 45 bytes.
constexpr std::size_t kWordBytes = 45;

// Encoded words for text, never cutting a UTF-8 character; separated by blanks.
std::string encoded_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Takes up to 45 bytes, then gives some back until the next byte starts a character: if
        // the byte at offset 45 is the second of a two-byte letter, n drops to 44 and the letter
        // opens the next word.
        std::size_t n = std::min(kWordBytes, text.size() - i);
        while (n > 0 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
        // Only a long run of continuation bytes, which is not valid UTF-8, brings n to 0; the full
        // length is taken then, as a step of zero would never end the loop.
        if (n == 0) n = std::min(kWordBytes, text.size() - i);
        if (!out.empty()) out.push_back(' ');
        out += "=?utf-8?B?";
        base64_encode_append(std::string_view(text).substr(i, n), out);
        out += "?=";
        i += n;
    }
    return out;
}

// Blank-separated words; runs of words with non-ASCII characters become one run of encoded
// words (the blanks between them are carried inside the encoding).
std::string encode_phrase(std::string_view text) {
    // Decoders drop the blank between adjacent encoded words, so neighbours encoded one by one
    // would be shown joined. "Re: né à Paris" therefore keeps "Re:" and "Paris" plain and encodes
    // "né à" as one run.
    std::string out, run;
    const auto flush = [&] {
        if (run.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += encoded_words(run);
        run.clear();
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string_view word = text.substr(i, end - i);
        // An ASCII word holding "=?" joins the run too, or a reader could take it for an encoded
        // word.
        const bool encode = !is_ascii(word) || (word.size() > 1 && word.find("=?") != std::string_view::npos);
        if (encode) {
            if (!run.empty()) run.push_back(' ');
            run.append(word);
        } else {
            flush();
            if (!out.empty() || i > 0) out.push_back(' ');
            out.append(word);
        }
        i = end + 1;
    }
    flush();
    return out;
}

// Folds "Name: value" at blanks so that lines stay below kFoldColumn where possible.
std::string fold(std::string line) {
    std::string out;
    while (line.size() > kFoldColumn) {
        std::size_t cut = line.rfind(' ', kFoldColumn);
        // A remainder starts with the blank it was cut at, so a cut at 0 would add an empty line
        // and never advance. The search then goes on past the limit, and a word too long for a
        // line stays whole.
        if (cut == std::string::npos || cut < 2) cut = line.find(' ', kFoldColumn);
        if (cut == std::string::npos) break;
        out += line.substr(0, cut) + "\r\n";
        line.erase(0, cut);  // the blank starts the continuation line
    }
    return out + line + "\r\n";
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// One address with a non-ASCII display name encoded; the address itself stays as typed.
std::string encode_address(const std::string& address) {
    if (is_ascii(address)) return address;
    // The last '<' opens the address, since a quoted display name may hold one too.
    const std::size_t lt = address.rfind('<');
    if (lt == std::string::npos) return address;  // a bare address: nothing to encode
    std::string phrase = trim(address.substr(0, lt));
    // The quotes go, because an encoded word inside a quoted string is not decoded.
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') phrase = phrase.substr(1, phrase.size() - 2);
    return encoded_words(phrase) + " " + address.substr(lt);
}

}  // namespace

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string header_safe(std::string_view value) {
    std::string out(value);
    // The comparison is unsigned, so bytes of 128 and more stay and UTF-8 text passes unchanged.
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return trim(out);
}

std::string unstructured_header(std::string_view name, std::string_view value) {
    const std::string safe = header_safe(value);
    return fold(std::string(name) + ": " + (is_ascii(safe) ? safe : encode_phrase(safe)));
}

std::vector<std::string> split_addresses(std::string_view list) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    int angle = 0;
    const auto flush = [&] {
        std::string a = header_safe(current);
        if (!a.empty()) out.push_back(std::move(a));
        current.clear();
    };
    for (const char c : list) {
        if (c == '"') quoted = !quoted;
        else if (c == '<' && !quoted) ++angle;
        else if (c == '>' && !quoted && angle > 0) --angle;
        // A line break ends the address even inside quotes or brackets, and the reset keeps an
        // unclosed quote from swallowing the lines after it. A comma splits only outside them, so
        // "Doe, Ann" <a@x>, b@x gives two addresses.
        if ((c == '\n' || c == '\r') || (c == ',' && !quoted && angle == 0)) {
            quoted = false;
            angle = 0;
            flush();
            continue;
        }
        current.push_back(c);
    }
    flush();
    return out;
}

std::string address_header(std::string_view name, std::string_view list) {
    std::string out = std::string(name) + ":";
    std::size_t column = out.size();
    const std::vector<std::string> addresses = split_addresses(list);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string a = encode_address(addresses[i]) + (i + 1 < addresses.size() ? "," : "");
        // After "To:" (3 columns) an address of 40 characters with its comma brings column to 44;
        // another 40 would make 85, so it starts a new line, whose leading blank is added below.
        // The first address stays on the field's own line however long it is.
        if (i > 0 && column + 1 + a.size() > kFoldColumn) {
            out += "\r\n";
            column = 0;
        }
        out += " " + a;
        column += 1 + a.size();
    }
    return out + "\r\n";
}

std::string rfc5322_date(std::time_t when) {
    // The names come from tables, since those of strftime follow the program's locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&when, &tm);
    // An offset of -12600 seconds becomes -210 minutes; the sign is printed apart and 210 splits
    // into 3 and 30, giving "-0330".
    const long offset = tm.tm_gmtoff / 60;
    const long a = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                  a / 60, a % 60);
    return text;
}

std::string new_message_id(const std::string& domain) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<unsigned long long>(clock());
    char text[96];
    std::snprintf(text, sizeof text, "<%llx.%016llx@", static_cast<unsigned long long>(std::time(nullptr)), r);
    return text + (domain.empty() ? std::string("localhost.localdomain") : domain) + ">";
}

std::string local_fqdn() {
    const std::string& host = comm_local_host_name();
    if (host.find('.') != std::string::npos) return host;
    if (host.empty()) return "";
    // The resolver is asked once per host name: a slow one must not hold every message.
    static std::string asked, answer;
    if (asked == host) return answer;
    // An empty answer is remembered as well, so a failed lookup is not repeated until the host
    // name changes.
    asked = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    std::string name;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &info) == 0 && info) {
        if (info->ai_canonname && std::strchr(info->ai_canonname, '.')) name = info->ai_canonname;
        freeaddrinfo(info);
    }
    answer = name;
    return name;
}

std::string mime_parameter(std::string_view name, std::string_view value) {
    const std::string safe = header_safe(value);
    if (is_ascii(safe)) {
        std::string quoted;
        for (const char c : safe) {
            // Inside a quoted string these two characters need a backslash before them.
            if (c == '"' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        return std::string(name) + "=\"" + quoted + "\"";
    }
    std::string out = std::string(name) + "*=utf-8''";
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : safe) {
        const unsigned char u = static_cast<unsigned char>(c);
        // strchr would also match a zero byte, the end of its own string, but header_safe has
        // already turned those into blanks. A blank is sent as %20, and "é" in UTF-8 as %C3%A9.
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || std::strchr("!#$&+-.^_`|~", u)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return out;
}
