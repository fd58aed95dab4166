// Our sides of the bench/ scripts: settings from the environment, a steady clock in seconds.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace test {

inline std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace test
