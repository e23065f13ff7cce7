// Runs a command against the emulated sensor and passes its output and exit
// status through. For checks that wrap the meter (valgrind, strace).
//   ui_harness [--lines N] [--term] [--fail-read N] -- COMMAND [ARGS...]
// --lines N     end the command once it has printed N lines on standard error
// --term        end it with SIGTERM (lets valgrind report) instead of SIGKILL
// --fail-read N make the Nth read fail with EIO
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "args.hpp"
#include "child.hpp"
#include "emulated_sensor.hpp"

int main(int argc, char** argv) {
    ui::emulator::ensure_preloaded(argv);
    ui::emulator::Config config;
    config.counts = {120, 60000, 0, 4321};
    ui::emulator::RunOptions o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--lines" && i + 1 < argc) {
            o.stop_after_lines = ui::bench::number<std::size_t>(argv[++i]);
        } else if (a == "--term") {
            o.stop_signal = SIGTERM;
        } else if (a == "--fail-read" && i + 1 < argc) {
            config.faults.push_back(
                {ui::emulator::Op::Read, ui::bench::number<int>(argv[++i]), EIO});
        } else if (a == "--") {
            ++i;
            break;
        }
    }
    for (; i < argc; ++i) {
        o.argv.emplace_back(argv[i]);
    }
    if (o.argv.empty()) {
        (void)std::fprintf(stderr, "usage: %s [--lines N] [--term] [--fail-read N] -- COMMAND...\n",
                           argv[0]);
        return 2;
    }
    o.timeout = std::chrono::minutes(5);
    const ui::emulator::EmulatedSensor sensor(config);
    const ui::emulator::RunResult r = ui::emulator::run(o);
    (void)std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    (void)std::fwrite(r.err.data(), 1, r.err.size(), stderr);
    if (r.timed_out) {
        (void)std::fprintf(stderr, "ui_harness: timed out\n");
        return 124;
    }
    return r.exited ? r.status : 0;
}
