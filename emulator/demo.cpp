// Runs the meter against the emulated sensor, with a light level that drifts
// slowly up and down, for machines without the hardware.
//   ui_demo PATH-TO-UI
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "emulated_sensor.hpp"

namespace {

// Dusk to daylight and back over about a minute (a cycle is ~620 ms).
std::uint16_t drifting_count(std::size_t i) {
    const double phase = static_cast<double>(i) * 2.0 * M_PI / 96.0;
    const double lux = 400.0 + (350.0 * std::sin(phase)) + (15.0 * std::sin(phase * 7.3));
    return static_cast<std::uint16_t>(lux * 1.2);
}

extern "C" void pass_on(int /*signal*/) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: %s PATH-TO-UI\n", argv[0]);
        return 2;
    }
    ui::emulator::ensure_preloaded(argv);

    ui::emulator::Config config;
    config.count_source = drifting_count;
    ui::emulator::EmulatedSensor sensor(config);
    (void)std::fprintf(stderr,
                       "Simulated sensor: no hardware is read. %s talks to an emulated /dev/i2c-1\n"
                       "with a BH1750 at 0x23 whose light level drifts slowly. Ctrl-C ends it.\n\n",
                       argv[1]);

    // The terminal's Ctrl-C reaches the meter too; stay to reap it and tear the
    // emulated bus down after it.
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    pid_t child = 0;
    char* child_argv[] = {argv[1], nullptr};
    if (const int e = posix_spawn(&child, argv[1], nullptr, nullptr, child_argv, environ); e != 0) {
        errno = e;
        std::perror(argv[1]);
        return 1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
        kill(child, SIGTERM);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
