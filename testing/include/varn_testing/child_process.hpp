#pragma once
// Running a helper program of the test suites as a child process: with its
// own environment (tests never change their own), stdin/stdout pipes, and
// bounded waits.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace varn_testing {

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};

// Starts `program` with `args`. Its environment is this process's, less
// every variable whose entry starts with one of `drop_prefixes`, plus
// `extra_env` ("NAME=value") when not empty.
Child spawn_child(const std::string& program, const std::vector<std::string>& args, const std::string& extra_env = "",
                  const std::vector<std::string>& drop_prefixes = {});

// Waits for the child to end, at most `bound`; returns its wait status, or -1
// when it had to be killed after the bound. Closes the pipes.
int wait_child(Child& c, std::chrono::seconds bound = std::chrono::seconds(120));

// Runs the child to its end (bounded) and returns (wait status, its stdout).
std::pair<int, std::string> run_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& extra_env = "",
                                      const std::vector<std::string>& drop_prefixes = {});

bool killed_by_sigkill(int status);
bool exited_ok(int status);

}  // namespace varn_testing
