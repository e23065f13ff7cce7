/*
 * Turns bus transfers and pauses into lux readings. A caller resets the sensor once, then calls
 * measure() for each value on the same handle. The first bus error goes straight back to the
 * caller, skipping the pauses and transfers after it.
 */
#include "bh1750/bh1750.hpp"

#include <array>
#include <cerrno>
#include <ctime>

#include "log/log.hpp"

namespace ui::bh1750 {
namespace {

using log::Severity;

// Lower priorities are constructed first, so this channel is registered before globals that have
// no priority.
const log::LogChannel lg __attribute__((init_priority(1002))) =
    log::register_channel("bh1750", Severity::Debug);

}  // namespace

void sleep_ns(std::int64_t ns) {
    if (ns <= 0) {
        return;
    }
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // clock_nanosleep returns the error itself, not through errno, and stores the unslept time in
    // left for the next round.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

std::expected<void, Error> reset(BusHandle& handle) {
    const std::array<std::uint8_t, 1> command{reset_command};
    if (auto written = i2c::write(handle, command); !written) {
        return std::unexpected(written.error());
    }
    log::emit(lg, Severity::Debug, "reset");
    sleep_ns(reset_pause_ns);
    return {};
}

std::expected<std::uint16_t, Error> measure(const SensorState& sensor, BusHandle& handle,
                                            MeasureMode mode) {
    if (mode != MeasureMode::OneTimeH) {
        return std::unexpected(Error{"unsupported measurement mode", EINVAL});
    }
    const std::array<std::uint8_t, 1> command{one_time_h_command};
    if (auto written = i2c::write(handle, command); !written) {
        return std::unexpected(written.error());
    }
    sleep_ns(conversion_pause_ns(one_time_h_pause_ns, sensor.factor));

    std::array<std::uint8_t, 2> result{};
    if (auto got = i2c::read(handle, result); !got) {
        return std::unexpected(got.error());
    }
    // High byte first: 0x83, 0x90 is 33680, or 28066 lx.
    const auto raw = static_cast<std::uint16_t>((result[0] << 8) | result[1]);
    const std::uint16_t lux = count_to_lux(raw);
    log::emitf(lg, Severity::Debug, "raw %u, %u lx", static_cast<unsigned>(raw),
               static_cast<unsigned>(lux));
    return lux;
}

}  // namespace ui::bh1750
