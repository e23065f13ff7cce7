// Benchmark: runs the meter and the floor program (only the system calls a
// meter needs) against the emulated sensor and prints their figures side by
// side with the ratios and targets.
//   ui_bench [--cycles N] UI FLOOR
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "child.hpp"
#include "emulated_sensor.hpp"

namespace {

using ui::emulator::Config;
using ui::emulator::EmulatedSensor;
using ui::emulator::Event;
using ui::emulator::find_in_path;
using ui::emulator::Op;
using ui::emulator::RunOptions;
using ui::emulator::RunResult;

// The two pauses of a cycle, 120 ms for the conversion and 500 ms after the line. What a median
// period has beyond this is time spent in the program, the kernel and the emulated bus.
constexpr double nominal_ms = 620.0;

// One program's results. A stripped_bytes or first_bus_op_ms of -1 means there was nothing to
// measure, and an empty cycle_calls means there was no strace or too short a log.
struct Figures {
    double median_ms = 0;
    double p95_ms = 0;
    double max_ms = 0;
    double cpu_us_per_cycle = 0;
    long rss_kb = 0;
    long stripped_bytes = 0;
    double first_bus_op_ms = 0;
    std::vector<std::string> cycle_calls;
};

// Nearest rank without interpolation: the index is p * (n - 1), rounded. With 30 periods and p =
// 0.95 that is 27.55, so index 28, the second largest. The vector is taken by value because
// sorting reorders it, and the empty case must leave first since size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::ranges::sort(v);
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

// Strips into a temporary copy named after this process, so the program under test is left as it
// was. Gives -1 when strip is not found, fails, or leaves no output to stat.
long stripped_size(const std::string& program) {
    const std::string strip = find_in_path("strip");
    if (strip.empty()) {
        return -1;
    }
    const std::string out = "/tmp/ui_bench_stripped." + std::to_string(::getpid());
    RunOptions o;
    o.argv = {strip, "-o", out, program};
    // Keeps whatever is preloaded into this process out of strip, which is not under test.
    o.unset_env = {"LD_PRELOAD"};
    const RunResult r = ui::emulator::run(o);
    struct stat st {};
    // The order matters: st_size is read only once strip has succeeded and stat has filled st.
    const long size = r.exited && r.status == 0 && ::stat(out.c_str(), &st) == 0 ? st.st_size : -1;
    ::unlink(out.c_str());
    return size;
}

// The program-level calls of one steady-state cycle, from an strace log.
// Under the emulator each bus call is a burst of socket traffic framed by the
// preload's signal masking; that burst counts as the one call it stands for.
std::vector<std::string> cycle_calls(const std::string& log_path) {
    std::ifstream in(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // With -f and -o, strace puts the process id before each call. Cutting at the first space
        // turns "12345 write(2, ..." into "write(2, ...", which the prefix tests below rely on.
        const std::size_t sp = line.find(' ');
        lines.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    // Positions of the printed readings; each one closes a cycle.
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("write(2, \"Illuminance")) {
            marks.push_back(i);
        }
    }
    std::vector<std::string> calls;
    // The cycle shown runs from just after the second reading up to and including the third, so
    // startup and the first cycle stay out of it. Fewer than three readings give an empty list.
    if (marks.size() < 3) {
        return calls;
    }
    bool in_burst = false;
    std::string burst;
    for (std::size_t i = marks[1] + 1; i <= marks[2]; ++i) {
        const std::string& l = lines[i];
        const std::string name = l.substr(0, l.find('('));
        // strace prints a nearly full signal set as the complement ~[...]; blocking such a set
        // opens a burst.
        if (l.starts_with("rt_sigprocmask(SIG_SETMASK, ~[")) {
            in_burst = true;
            burst.clear();
            continue;
        }
        if (in_burst) {
            // Restoring the empty mask closes the burst. One in which nothing was sent stands for
            // no bus call and is dropped.
            if (l.starts_with("rt_sigprocmask(SIG_SETMASK, [], NULL")) {
                in_burst = false;
                if (!burst.empty()) {
                    calls.push_back(burst);
                }
                continue;
            }
            // Only the first sendto names the burst; later traffic belongs to the same bus call.
            if (burst.empty() && name == "sendto") {
                // The request header's first word: 8 write, 7 read (umockdev's protocol).
                burst = l.find(R"("\10\0)") != std::string::npos ? "bus write (emulated)"
                                                                 : "bus read (emulated)";
            }
            continue;
        }
        if (l.starts_with("clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=0}")) {
            continue;  // The preload yields after each emulated call.
        }
        std::string shown = name;
        if (name == "clock_nanosleep") {
            // Skips the eight characters of "tv_nsec=" and reads the digits, so tv_nsec=120000000
            // is shown as "clock_nanosleep 120 ms".
            const std::size_t ns = l.find("tv_nsec=");
            long nanoseconds = 0;
            if (ns != std::string::npos) {
                std::from_chars(l.data() + ns + 8, l.data() + l.size(), nanoseconds);
            }
            shown += " " + std::to_string(nanoseconds / 1'000'000) + " ms";
        } else if (name == "write") {
            // Adds the first argument, the descriptor: write(2, "Illuminance... is shown as "write
            // 2".
            shown += " " + l.substr(l.find('(') + 1, l.find(',') - l.find('(') - 1);
        }
        calls.push_back(shown);
    }
    return calls;
}

// Runs the program twice: once untraced for times, CPU and memory, then briefly under strace for
// its calls, because tracing slows every system call and would spoil the first figures. Each run
// has its own emulated sensor, and the inner scope ends the first before the second is set up.
Figures measure(const std::string& program, std::size_t cycles) {
    Figures f;
    {
        EmulatedSensor sensor(Config{.counts = {100, 2000, 40000, 7}});
        RunOptions o;
        o.argv = {program};
        // One line more than the cycles asked for, because periods lie between commands: 31
        // commands give 30 periods.
        o.stop_after_lines = cycles + 1;
        // Allows 2 s a cycle against a nominal 620 ms, with ten cycles to spare: 80 s for 30
        // cycles.
        o.timeout = std::chrono::milliseconds(static_cast<long>(cycles + 10) * 2'000);
        const RunResult r = ui::emulator::run(o);
        const auto t = sensor.transcript();
        std::vector<double> periods;
        std::int64_t last = -1;
        for (const Event& e : t) {
            // A period runs from one measurement command to the next. Comparing the byte keeps the
            // reset write, 0x07, out of the series.
            if (e.op == Op::Write && e.bytes == std::vector<std::uint8_t>{0x20}) {
                if (last >= 0) {
                    periods.push_back(static_cast<double>(e.t_ns - last) / 1e6);
                }
                last = e.t_ns;
            }
        }
        f.median_ms = percentile(periods, 0.5);
        f.p95_ms = percentile(periods, 0.95);
        // On an empty range max_element returns the end iterator, which must not be dereferenced.
        f.max_ms = periods.empty() ? 0 : *std::ranges::max_element(periods);
        // CPU time covers the whole run, startup included, spread over the cycles + 1 lines it
        // printed.
        f.cpu_us_per_cycle = r.cpu_s * 1e6 / static_cast<double>(cycles + 1);
        f.rss_kb = r.max_rss_kb;
        f.first_bus_op_ms =
            t.empty() ? -1 : static_cast<double>(t.front().t_ns - r.started_ns) / 1e6;
    }
    f.stripped_bytes = stripped_size(program);

    const std::string strace = find_in_path("strace");
    if (!strace.empty()) {
        EmulatedSensor sensor(Config{.counts = {100}});
        const std::string log = "/tmp/ui_bench_strace." + std::to_string(::getpid());
        RunOptions o;
        o.argv = {strace, "-f", "-o", log, program};
        // Three readings are the least that cycle_calls() can work with.
        o.stop_after_lines = 3;
        (void)ui::emulator::run(o);
        f.cycle_calls = cycle_calls(log);
        ::unlink(log.c_str());
    }
    return f;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) {
        s += (s.empty() ? "" : ", ") + x;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    ui::emulator::ensure_preloaded(argv);
    std::size_t cycles = 30;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--cycles" && i + 1 < argc) {
            cycles = ui::bench::number<std::size_t>(argv[++i]);
        } else {
            programs.emplace_back(a);
        }
    }
    if (programs.size() != 2 || cycles < 2) {
        (void)std::fprintf(stderr, "usage: %s [--cycles N] UI FLOOR\n", argv[0]);
        return 2;
    }
    (void)std::printf("Measuring %zu cycles each of %s and %s against the emulated sensor...\n\n",
                      cycles, programs[0].c_str(), programs[1].c_str());
    // One after the other, so the two programs do not compete for the processor while being timed.
    const Figures u = measure(programs[0], cycles);
    const Figures f = measure(programs[1], cycles);

    // A floor figure of 0 or -1 gives a ratio of 0 rather than a division by zero or a negative
    // ratio.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    (void)std::printf("%-34s %12s %12s %10s   %s\n", "", "ui", "floor", "ui/floor", "target");
    (void)std::printf("%-34s %12.2f %12.2f %10s\n", "period median (ms)", u.median_ms, f.median_ms,
                      "");
    (void)std::printf("%-34s %12.2f %12.2f %10s\n", "period p95 (ms)", u.p95_ms, f.p95_ms, "");
    (void)std::printf("%-34s %12.2f %12.2f %10s\n", "period max (ms)", u.max_ms, f.max_ms, "");
    // The same 620 ms comes off both medians, so the last column is simply their difference:
    // 620.30 and 620.15 give 0.30 - 0.15 = 0.15, inside the 0.2 ms target.
    const double over_u = u.median_ms - nominal_ms;
    const double over_f = f.median_ms - nominal_ms;
    (void)std::printf("%-34s %12.3f %12.3f %+9.3f   within 0.2 ms of the floor\n",
                      "overhead over 620 ms, median (ms)", over_u, over_f, over_u - over_f);
    const double cpu = ratio(u.cpu_us_per_cycle, f.cpu_us_per_cycle);
    (void)std::printf("%-34s %12.1f %12.1f %10.2f   <= 1.5\n", "CPU per cycle, user+sys (us)",
                      u.cpu_us_per_cycle, f.cpu_us_per_cycle, cpu);
    const double rss = ratio(static_cast<double>(u.rss_kb), static_cast<double>(f.rss_kb));
    (void)std::printf("%-34s %12ld %12ld %10.2f   <= 1.5\n", "peak resident memory (KiB)", u.rss_kb,
                      f.rss_kb, rss);
    (void)std::printf(
        "%-34s %12ld %12ld %10.2f\n", "binary size, stripped (bytes)", u.stripped_bytes,
        f.stripped_bytes,
        ratio(static_cast<double>(u.stripped_bytes), static_cast<double>(f.stripped_bytes)));
    (void)std::printf("%-34s %12.2f %12.2f\n", "exec to first bus operation (ms)",
                      u.first_bus_op_ms, f.first_bus_op_ms);
    (void)std::printf("%-34s %12zu %12zu\n", "system calls per steady cycle", u.cycle_calls.size(),
                      f.cycle_calls.size());
    (void)std::printf("\nOne steady cycle of ui:    %s\n", join(u.cycle_calls).c_str());
    (void)std::printf("One steady cycle of floor: %s\n", join(f.cycle_calls).c_str());
    (void)std::printf(
        "Required: the command write, the 120 ms pause, the read, the line on "
        "standard error, the 500 ms pause.\n");
    (void)std::printf(
        "(Each emulated bus call is socket traffic to the emulator under strace;\n"
        " it is counted as the one call the program made.)\n\n");

    std::vector<std::string> missed;
    if (over_u - over_f > 0.2) {
        missed.emplace_back("period overhead");
    }
    if (cpu > 1.5) {
        missed.emplace_back("CPU per cycle");
    }
    if (rss > 1.5) {
        missed.emplace_back("peak resident memory");
    }
    // Tested before the sizes are compared, because an empty list would otherwise pass as zero
    // calls.
    if (u.cycle_calls.empty()) {
        missed.emplace_back("system calls (strace not found)");
    } else if (u.cycle_calls.size() > f.cycle_calls.size()) {
        missed.emplace_back("system calls per cycle");
    }
    (void)std::printf("Targets: %s\n",
                      missed.empty() ? "all met" : ("missed: " + join(missed)).c_str());
    // Missed targets appear only in the printed text; the exit status is 0 once both programs have
    // been measured.
    return 0;
}
