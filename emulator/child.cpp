/*
 * Runs a program with its standard output and error on two pipes and gathers both until they
 * close, enough lines have come or time runs out. Arguments and environment are turned into plain
 * pointer arrays before the fork, because the child may not allocate between fork and exec. The
 * parent then polls the pipes, stamps lines on standard error as they arrive, and signals the
 * child's whole process group to end it. Last of all it reaps the child and fills in the result.
 */
#include "child.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "emulated_sensor.hpp"

namespace ui::emulator {
namespace {

// Inherited entries named in env or unset_env are left out and the env pairs added at the end, so
// a name in both lists ends up set. Other entries pass through, LD_PRELOAD included.
std::vector<std::string> child_environment(const RunOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::ranges::any_of(o.env, [&](const auto& kv) { return kv.first == name; }) ||
            std::ranges::find(o.unset_env, name) != o.unset_env.end();
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : o.env) {
        env.push_back(name);
        env.back().append("=").append(value);
    }
    return env;
}

// The pointers lead into the given strings, which must outlive them unchanged; execve needs the
// null at the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    std::ranges::transform(strings, std::back_inserter(p), [](std::string& s) { return s.data(); });
    p.push_back(nullptr);
    return p;
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int out, int err, const RunOptions& o, char** argv, char** envp) {
    // The dup2 copies below do not inherit the close-on-exec flag, so they alone carry the pipes
    // into the new program.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
    }
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::setpgid(0, 0);  // Its own group, so that a wrapper and what it runs end together.
    if (o.honour_file_modes && ::geteuid() == 0) {
        // Gone from the bounding set, they cannot come back at exec.
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

// A failed pipe2 or fork leaves exited false and status -1; a program that cannot be executed
// shows up as exit status 127.
RunResult run(const RunOptions& o) {
    RunResult r;
    std::vector<std::string> args = o.argv;
    if (!args.empty()) {
        if (std::string found = find_in_path(args[0]); !found.empty()) {
            args[0] = std::move(found);
        }
    }
    std::vector<std::string> env = child_environment(o);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return r;
    }
    r.started_ns = monotonic_ns();
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(out[1], err[1], o, argv.data(), envp.data());
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid > 0) {
        ::setpgid(pid, pid);  // Either side may get there first.
    }
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return r;
    }

    std::int64_t deadline = r.started_ns + std::chrono::nanoseconds(o.timeout).count();
    bool killed = false;
    const auto stop = [&](int signal) {
        ::kill(-pid, signal);
        // From here on there is no line callback and no second stop by line count, and the exit
        // status is not reported.
        killed = true;
        deadline = monotonic_ns() + 5'000'000'000;  // Drain what is left, but not forever.
    };
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    // End of file needs the write ends closed by every process that holds them, so a surviving
    // descendant can keep this loop going until the deadline.
    while (open_streams > 0) {
        const std::int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
        if (left_ms <= 0) {
            if (killed) {
                break;
            }
            r.timed_out = true;
            stop(SIGKILL);
            continue;
        }
        // Rounded up: with 1.9 ms left, left_ms is 1 and poll waits up to 2, so it does not wake
        // just short of the deadline.
        const int ready = ::poll(fds, 2, static_cast<int>(left_ms) + 1);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP alone; it has to be read to see the end of file.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            const std::int64_t now = monotonic_ns();
            std::string& into = i == 0 ? r.out : r.err;
            into.append(buf, static_cast<std::size_t>(n));
            if (i == 1) {
                for (ssize_t k = 0; k < n; ++k) {
                    if (buf[k] == '\n') {
                        r.err_line_ns.push_back(now);
                        if (o.on_line && !killed) {
                            o.on_line(pid, r.err_line_ns.size());
                        }
                    }
                }
            }
        }
        // Checked after the whole chunk, so err may hold more lines than asked for. Lines from one
        // read also share one stamp.
        if (!killed && o.stop_after_lines > 0 && r.err_line_ns.size() >= o.stop_after_lines) {
            stop(o.stop_signal);
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    // The child is not yet reaped, so its pid cannot have passed to another process or group.
    if (killed) {
        ::kill(-pid, SIGKILL);  // Whatever of the group outlived the drain.
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
        r.max_rss_kb = usage.ru_maxrss;
        r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
        if (WIFEXITED(status) && !killed) {
            r.exited = true;
            r.status = WEXITSTATUS(status);
        }
    }
    return r;
}

std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        // With "/usr/bin:/bin" the first entry ends at the colon at 8; the second find returns
        // npos, which min turns into 13, and at = 14 ends the loop.
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return "";
}

}  // namespace ui::emulator
