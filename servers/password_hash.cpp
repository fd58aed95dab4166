#include "servers/password_hash.h"

#include "platform/ascii.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kUserMax = 63;

// Compares without an early exit, so the time taken does not tell how much matched.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// crypt_r's work area is about 32 KiB: on the heap, not the stack of a window procedure.
std::optional<std::string> hash_with_setting(const std::string& password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hashed = crypt_r(password.c_str(), setting, data.get());
    // libcrypt answers an unusable setting with a failure token that starts with '*'.
    if (!hashed || hashed[0] == '*') return std::nullopt;
    return std::string(hashed);
}

}  // namespace

std::optional<std::string> make_password_hash(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix picks libcrypt's preferred method; null random bytes make it read the
    // system's random source.
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting)) return std::nullopt;
    return hash_with_setting(password, setting);
}

bool password_matches(const std::string& password, const std::string& stored) {
    // SECURITY: only crypt(3) hashes are accepted; a locked ("*", "!") or clear-text entry
    // never lets anybody in.
    if (stored.empty() || stored[0] != '$') return false;
    const std::optional<std::string> hashed = hash_with_setting(password, stored.c_str());
    return hashed && equal_in_constant_time(*hashed, stored);
}

bool valid_password_user(const std::string& user) {
    if (user.empty() || user.size() > kUserMax) return false;
    return std::none_of(user.begin(), user.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return c == ':' || b <= ' ' || b == 127;
    });
}

std::string password_line_user(const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

std::vector<std::string> set_password_line(std::vector<std::string> lines, const std::string& user,
                                           const std::string& hash) {
    const std::string entry = user + ":" + hash;
    const auto same_user = [&user](const std::string& line) {
        return line.find(':') != std::string::npos && equals_nocase(password_line_user(line), user);
    };
    const auto it = std::find_if(lines.begin(), lines.end(), same_user);
    if (it != lines.end())
        *it = entry;
    else
        lines.push_back(entry);
    return lines;
}
