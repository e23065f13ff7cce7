// Runs a program as a child process and captures its two output streams,
// with the arrival time of every line on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ui::emulator {

struct RunOptions {
    std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH.
    // Ends the child once this many lines have come on standard error; 0 waits for it to exit.
    std::size_t stop_after_lines = 0;
    std::chrono::milliseconds timeout{15'000};
    // Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so that file modes hold even for root.
    bool honour_file_modes = false;
    std::vector<std::pair<std::string, std::string>> env;  // Set or replaced in the child.
    std::vector<std::string> unset_env;
    // Sent to the child's process group to end it (SIGTERM lets valgrind report).
    int stop_signal = 9;  // SIGKILL
    // Called with the child's pid after each line on standard error.
    std::function<void(int pid, std::size_t lines)> on_line{};
};

struct RunResult {
    std::string out;
    std::string err;
    std::vector<std::int64_t> err_line_ns;  // CLOCK_MONOTONIC when each line arrived.
    std::int64_t started_ns = 0;
    bool exited = false;  // On its own, with `status`.
    int status = -1;
    bool timed_out = false;
    long max_rss_kb = 0;
    double cpu_s = 0;  // User and system time of the child and what it waited for.
};

[[nodiscard]] RunResult run(const RunOptions& options);

// `name` itself when it holds a slash, else the first executable of that name in
// PATH; empty when there is none.
[[nodiscard]] std::string find_in_path(const std::string& name);

}  // namespace ui::emulator
