// ui: prints the illuminance seen by a BH1750 on /dev/i2c-1 to standard
// error, one line per measurement, until ended from outside. Any bus or
// sensor failure ends it with one fatal log line and exit status 1.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "bh1750/bh1750.hpp"
#include "i2c/i2c.hpp"
#include "log/log.hpp"

namespace {

namespace bus = ui::i2c;
namespace bh1750 = ui::bh1750;
namespace log = ui::log;
using log::Severity;

const log::LogChannel lg __attribute__((init_priority(1003))) =
    log::register_channel("main", Severity::Error);

constexpr int bus_number = 1;
constexpr std::uint8_t sensor_address = 0x23;
constexpr bh1750::MeasureMode mode = bh1750::MeasureMode::OneTimeH;
constexpr std::int64_t pause_ns = 500'000'000;
constexpr Severity layer_threshold = Severity::Error;

// Runs a clean-up step when the scope is left by unwinding.
template <class F>
class ScopeExit {
  public:
    explicit ScopeExit(F step) : step_(std::move(step)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { step_(); }

  private:
    F step_;
};

// "Illuminance: N lx\n" in one unbuffered write.
void print_measurement(std::uint16_t lux) {
    constexpr std::string_view prefix = "Illuminance: ";
    constexpr std::string_view suffix = " lx\n";
    std::array<char, prefix.size() + 5 + suffix.size()> line{};
    char* end = std::ranges::copy(prefix, line.data()).out;
    end = std::to_chars(end, line.data() + line.size(), lux).ptr;
    end = std::ranges::copy(suffix, end).out;

    const char* at = line.data();
    while (at < end) {
        const ssize_t n = ::write(STDERR_FILENO, at, static_cast<std::size_t>(end - at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
    }
}

}  // namespace

int main() {
    const ScopeExit shut_down_log{[] { log::shutdown(); }};

    // Both channels are registered before main() runs.
    (void)log::set_threshold("i2c", layer_threshold);
    (void)log::set_threshold("bh1750", layer_threshold);

    auto i2c = bus::open_bus(sensor_address, bus_number);
    if (!i2c) {
        log::fatal(lg, i2c.error().text);
    }
    const ScopeExit close_bus{[&i2c] { (void)bus::close(*i2c); }};

    const bh1750::SensorState sensor{};
    if (const auto err = bh1750::reset(*i2c); !err) {
        log::fatal(lg, err.error().text);
    }

    for (;;) {
        const bh1750::MeasureMode resolution = mode;
        const auto lux = bh1750::measure(sensor, *i2c, resolution);
        if (!lux) {
            log::fatal(lg, lux.error().text);
        }
        print_measurement(*lux);
        bh1750::sleep_ns(pause_ns);
    }
}
