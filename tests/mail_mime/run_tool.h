// Runs a program from Debian to completion (argument vector, no shell), for cross-checks.
#pragma once

#include <string>
#include <vector>

namespace mailtest {

// The exit status (127 when it could not be started); stdin from in_path and stdout to
// out_path when given, else /dev/null.
int run_tool(const std::vector<std::string>& argv, const std::string& in_path = "", const std::string& out_path = "",
             const std::string& cwd = "");

}  // namespace mailtest
