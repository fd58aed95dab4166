/*
 * Forks a child, points its standard streams at files or /dev/null, and replaces it with the tool,
 * while the parent waits and turns the result into one number.
 */
#include "tests/mail_mime/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mailtest {

int run_tool(const std::vector<std::string>& argv, const std::string& in_path, const std::string& out_path,
             const std::string& cwd) {
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        const int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        const int out = out_path.empty() ? ::open("/dev/null", O_WRONLY)
                                         : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        const int err = ::open("/dev/null", O_WRONLY);
        ::dup2(err, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        // execvp needs a null-terminated array of char*; the strings in argv outlive it.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool killed by a signal gives 128, so it cannot pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace mailtest
