#include "varn_testing/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

extern char** environ;

namespace varn_testing {

Child spawn_child(const std::string& program, const std::vector<std::string>& args, const std::string& extra_env,
                  const std::vector<std::string>& drop_prefixes) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool drop = false;
        for (const auto& p : drop_prefixes) drop = drop || entry.starts_with(p);
        if (!drop) env_strings.emplace_back(entry);
    }
    if (!extra_env.empty()) env_strings.push_back(extra_env);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0) return {};
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.stdin_fd = in[1];
    c.stdout_fd = out[0];
    return c;
}

int wait_child(Child& c, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(c.stdin_fd);
    ::close(c.stdout_fd);
    return status;
}

std::pair<int, std::string> run_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& extra_env, const std::vector<std::string>& drop_prefixes) {
    Child c = spawn_child(program, args, extra_env, drop_prefixes);
    if (c.pid < 0) return {-1, {}};
    ::close(c.stdin_fd);
    c.stdin_fd = -1;
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(c.stdout_fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int status = wait_child(c);
    return {status, text};
}

bool killed_by_sigkill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool exited_ok(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace varn_testing
