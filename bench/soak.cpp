// Soak: runs the meter against the emulated sensor for many cycles, with its
// sleeps sped up by libfaketime, and checks every line against the count
// served, the transcript's order and pauses, and that descriptors and
// resident memory stay flat.
//   ui_soak [--cycles N] [--speed X] [--faketime LIB] UI
#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <charconv>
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

using ui::emulator::Event;
using ui::emulator::Op;

// Spread over the whole range, with both ends early on.
std::uint16_t count_at(std::size_t i) {
    // These two fixed points put both extremes among the first six lines, so even the shortest run
    // allowed covers them.
    if (i == 3) {
        return 0;
    }
    if (i == 5) {
        return 65535;
    }
    // The multiplier is odd, so modulo 65536 the formula goes through every 16-bit value before it
    // repeats. Index 0 gives 12345 and index 1 gives 52848.
    return static_cast<std::uint16_t>(((i * 40503U) + 12345U) & 0xffffU);
}

// Works out the lux itself rather than calling count_to_lux(), so that a mistake there shows up as
// a mismatch. Index 0: 12345 * 5 / 6 = 10287.5, printed as 10287. The product needs 32 bits, as
// 65535 * 5 is 327675.
std::string expected_line(std::size_t i) {
    return "Illuminance: " + std::to_string((std::uint32_t{count_at(i)} * 5U) / 6U) + " lx";
}

// Counts the entries of the process's fd directory, leaving out "." and "..". A directory that
// cannot be opened counts as 0.
int descriptors(int pid) {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
    }
    return n;
}

// Resident memory in KiB from the VmRSS line, or -1 if the file or the line is not there.
long rss_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // from_chars does not skip blanks, so parsing has to start at the first digit.
            const std::size_t digits = line.find_first_of("0123456789");
            long kb = -1;
            if (digits != std::string::npos) {
                std::from_chars(line.data() + digits, line.data() + line.size(), kb);
            }
            return kb;
        }
    }
    return -1;
}

// Takes the first match under Debian's per-architecture library directories, or returns an empty
// string, which main() turns into the usage message.
std::string find_faketime() {
    glob_t g{};
    std::string found;
    if (::glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        // The string copies the path, which globfree() is about to release.
        found = g.gl_pathv[0];
    }
    ::globfree(&g);
    return found;
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::ranges::sort(v);
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    ui::emulator::ensure_preloaded(argv);
    std::size_t cycles = 10'000;
    double speed = 20;
    std::string faketime;
    std::string program;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--cycles" && i + 1 < argc) {
            cycles = ui::bench::number<std::size_t>(argv[++i]);
        } else if (a == "--speed" && i + 1 < argc) {
            speed = ui::bench::number<double>(argv[++i]);
        } else if (a == "--faketime" && i + 1 < argc) {
            faketime = argv[++i];
        } else {
            program = a;
        }
    }
    if (faketime.empty()) {
        faketime = find_faketime();
    }
    // At least 20 cycles, so that there are lines after the tenth, where the baseline is taken, to
    // compare with it.
    if (program.empty() || cycles < 20 || speed < 1 || faketime.empty()) {
        (void)std::fprintf(stderr,
                           "usage: %s [--cycles N>=20] [--speed X] [--faketime LIB] UI\n"
                           "(needs Debian's faketime package)\n",
                           argv[0]);
        return 2;
    }

    ui::emulator::Config config;
    // The same function serves the counts and predicts the lines, so line n can be checked against
    // count n.
    config.count_source = count_at;
    ui::emulator::EmulatedSensor sensor(config);

    ui::emulator::RunOptions o;
    o.argv = {program};
    o.stop_after_lines = cycles;
    // Three times the nominal sped-up run plus 30 s: 10,000 cycles at 20x take 310 s, so the limit
    // is 960 s.
    o.timeout = std::chrono::milliseconds(
        static_cast<long>(static_cast<double>(cycles) * 620.0 / speed * 3) + 30'000);
    const char* preload = std::getenv("LD_PRELOAD");
    // The current preload list stays in front, so that setting the variable does not drop what is
    // already there. In FAKETIME, +0 means no offset and x20 a clock running twenty times as fast.
    o.env = {{"LD_PRELOAD", std::string(preload != nullptr ? preload : "") + ":" + faketime},
             {"FAKETIME", "+0 x" + std::to_string(speed)}};
    int early_fds = -1;
    int late_fds = -1;
    long early_rss = -1;
    long late_rss = -1;
    long max_rss = -1;
    // The baseline is taken after ten lines, when startup is over.
    const std::size_t early = 10;
    o.on_line = [&](int pid, std::size_t lines) {
        if (lines == early) {
            early_fds = descriptors(pid);
            early_rss = rss_kb(pid);
        }
        if (lines > early && (lines % 100 == 0 || lines + 1 == cycles)) {
            late_fds = descriptors(pid);
            late_rss = rss_kb(pid);
            // Keeps the peak of the samples, so growth that has gone again by the end still
            // counts.
            max_rss = std::max(max_rss, late_rss);
        }
    };
    (void)std::printf("Soaking %s for %zu cycles at %gx speed...\n", program.c_str(), cycles,
                      speed);
    const ui::emulator::RunResult r = ui::emulator::run(o);
    const auto t = sensor.transcript();

    std::vector<std::string> faults;
    // Keeps the first 20 faults, as one slip can make every later line mismatch.
    const auto fault = [&](const std::string& what) {
        if (faults.size() < 20) {
            faults.push_back(what);
        }
    };
    // The meter is meant to loop until run() stops it, so ending by itself is a fault whatever its
    // status.
    if (r.exited || r.timed_out) {
        fault("the meter ended early: status " + std::to_string(r.status) + ", stdout: " + r.out);
    }
    if (!r.out.empty()) {
        fault("standard output was not empty: " + r.out.substr(0, 200));
    }
    std::size_t line_no = 0;
    std::size_t at = 0;
    while (at < r.err.size()) {
        const std::size_t nl = r.err.find('\n', at);
        if (nl == std::string::npos) {
            fault("unterminated last line");
            break;
        }
        const std::string line = r.err.substr(at, nl - at);
        // One read makes one line, so a lost or doubled line also shifts all those after it.
        if (line != expected_line(line_no)) {
            fault("line " + std::to_string(line_no) + ": \"" + line + "\", expected \"" +
                  expected_line(line_no) + "\"");
        }
        ++line_no;
        at = nl + 1;
    }
    if (line_no != cycles) {
        fault(std::to_string(line_no) + " lines, expected " + std::to_string(cycles));
    }

    // Turns milliseconds of the meter's time into real nanoseconds, as in the transcript: 120 ms
    // at 20x is 6,000,000 ns.
    const auto ns = [&](double ms) { return static_cast<std::int64_t>(ms * 1e6 / speed); };
    std::vector<double> conversion;
    std::vector<double> pause;
    if (t.size() < 2 || t[0].op != Op::SelectAddress ||
        t[1].bytes != std::vector<std::uint8_t>{0x07}) {
        fault("the transcript does not start with the address and the reset");
    }
    // After the address and the reset, events come in pairs of command and read. A last command
    // without its read is not examined, and the first pair out of order ends the loop since later
    // pairing would mean nothing.
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
        const Event& command = t[i];
        const Event& read = t[i + 1];
        if (command.op != Op::Write || command.bytes != std::vector<std::uint8_t>{0x20} ||
            read.op != Op::Read || read.argument != 2) {
            fault("transcript out of order at event " + std::to_string(i));
            break;
        }
        const std::int64_t c = read.t_ns - command.t_ns;
        // Scaled back to the meter's time for the report: 6.1 ms at 20x becomes 122 ms.
        conversion.push_back(static_cast<double>(c) * speed / 1e6);
        if (c < ns(120)) {
            fault("conversion pause " + std::to_string(c) + " ns at event " + std::to_string(i));
        }
        // The last pair has no next command to measure up to.
        if (i + 2 < t.size()) {
            const std::int64_t p = t[i + 2].t_ns - read.t_ns;
            pause.push_back(static_cast<double>(p) * speed / 1e6);
            if (p < ns(500)) {
                fault("pause after a line " + std::to_string(p) + " ns at event " +
                      std::to_string(i));
            }
        }
    }
    // A negative value means the baseline was never taken. The counts must match exactly, while
    // memory below may grow by 8 KiB.
    if (early_fds < 0 || late_fds != early_fds) {
        fault("open descriptors went from " + std::to_string(early_fds) + " to " +
              std::to_string(late_fds));
    }
    if (early_rss < 0 || max_rss > early_rss + 8) {
        fault("resident memory grew from " + std::to_string(early_rss) + " KiB to " +
              std::to_string(max_rss) + " KiB");
    }

    (void)std::printf("lines checked:            %zu\n", line_no);
    (void)std::printf("transcript events:        %zu\n", t.size());
    (void)std::printf("conversion pause, median: %.2f ms in the meter's time (nominal 120)\n",
                      median(conversion));
    (void)std::printf("pause after line, median: %.2f ms in the meter's time (nominal 500)\n",
                      median(pause));
    (void)std::printf("open descriptors:         %d after %zu cycles, %d at the end\n", early_fds,
                      early, late_fds);
    (void)std::printf("resident memory:          %ld KiB after %zu cycles, %ld KiB at most later\n",
                      early_rss, early, max_rss);
    for (const std::string& f : faults) {
        (void)std::printf("FAULT: %s\n", f.c_str());
    }
    (void)std::printf("soak: %s\n", faults.empty() ? "passed" : "FAILED");
    return faults.empty() ? 0 : 1;
}
