// The BH1750 ambient-light sensor on an I2C bus.
//
// The sensor takes one opcode per write transaction and answers a read with
// its 16-bit count, most significant byte first.
#pragma once

#include <cstdint>
#include <expected>

#include "i2c/i2c.hpp"

namespace ui::bh1750 {

using i2c::BusHandle;
using i2c::Error;

enum class MeasureMode : std::uint8_t {
    OneTimeH = 2,  // One-time H-resolution: 1 lx steps, then power down.
};

// The sensor's record. The sensitivity factor scales the conversion time.
struct SensorState {
    std::uint8_t factor = 69;
};

inline constexpr std::uint8_t reset_command = 0x07;
inline constexpr std::uint8_t one_time_h_command = 0x20;
inline constexpr std::int64_t reset_pause_ns = 3'000;
// Typical H-resolution conversion time; the datasheet's maximum is 180 ms.
inline constexpr std::int64_t one_time_h_pause_ns = 120'000'000;

// Whole lux from a raw count: count / 1.2, rounded down.
[[nodiscard]] constexpr std::uint16_t count_to_lux(std::uint16_t raw) {
    return static_cast<std::uint16_t>((std::uint32_t{raw} * 5U) / 6U);
}

// The conversion pause for a sensitivity factor, scaled from the default 69.
[[nodiscard]] constexpr std::int64_t conversion_pause_ns(std::int64_t base_ns,
                                                         std::uint8_t factor) {
    return base_ns * factor / 69;
}

// Sleeps `ns` nanoseconds, resuming for the remaining time after a signal.
void sleep_ns(std::int64_t ns);

// Writes the reset opcode, then gives the sensor 3 us.
[[nodiscard]] std::expected<void, Error> reset(BusHandle& handle);

// One measurement: command, conversion pause, two-byte read. On error nothing
// more is sent and the value is not to be used.
[[nodiscard]] std::expected<std::uint16_t, Error> measure(const SensorState& sensor,
                                                          BusHandle& handle, MeasureMode mode);

}  // namespace ui::bh1750
