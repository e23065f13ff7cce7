/*
 * Runs reset() and measure() through the real bus layer against an emulated sensor, then judges
 * them by the returned values and by the transcript of what reached the bus. Each test sets up the
 * emulated sensor before it opens the bus. The transcript starts with the address selection made
 * by opening, so the driver's own traffic begins at index 1. Failures are injected as faults on
 * the nth read or write.
 */
#include "bh1750/bh1750.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emulated_sensor.hpp"
#include "log/log.hpp"

namespace ui::bh1750 {
namespace {

using emulator::Config;
using emulator::EmulatedSensor;
using emulator::Fault;
using emulator::Op;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t ms = 1'000'000;

// Opens address 0x23 on bus 1, which is why the error texts below name /dev/i2c-1.
class Sensor : public testing::Test {
  protected:
    static std::expected<BusHandle, Error> open() { return i2c::open_bus(0x23, 1); }
};

TEST_F(Sensor, ResetWritesTheResetOpcodeAlone) {
    EmulatedSensor bus(Config{});
    auto handle = open();
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(reset(*handle).has_value());
    const auto t = bus.transcript();
    ASSERT_EQ(t.size(), 2U);
    EXPECT_EQ(t[1].op, Op::Write);
    EXPECT_EQ(t[1].bytes, Bytes{0x07});
}

TEST_F(Sensor, MeasureWritesCommandPausesThenReadsTwoBytes) {
    // The counts cover both ends of the range and the byte order: 0x00ff is 255 and gives 212 lx,
    // while swapped bytes would give 65280 and 54400 lx.
    EmulatedSensor bus(Config{.counts = {33680, 0, 65535, 0x00ff}});
    auto handle = open();
    ASSERT_TRUE(handle.has_value());
    const SensorState sensor{};
    std::vector<std::uint16_t> lux;
    for (int i = 0; i < 4; ++i) {
        const auto value = measure(sensor, *handle, MeasureMode::OneTimeH);
        ASSERT_TRUE(value.has_value()) << value.error().text;
        lux.push_back(*value);
    }
    EXPECT_EQ(lux, (std::vector<std::uint16_t>{28066, 0, 54612, 212}));

    const auto t = bus.transcript();
    // One address selection, then a command and a read for each of the four measurements: nine
    // events.
    ASSERT_EQ(t.size(), 1U + (4U * 2U));
    for (std::size_t i = 1; i < t.size(); i += 2) {
        EXPECT_EQ(t[i].op, Op::Write);
        EXPECT_EQ(t[i].bytes, Bytes{0x20});
        EXPECT_EQ(t[i + 1].op, Op::Read);
        EXPECT_EQ(t[i + 1].argument, 2U);
        const std::int64_t pause = t[i + 1].t_ns - t[i].t_ns;
        // The lower bound is the sensor's requirement; the upper one is loose so that a busy
        // machine does not fail the test.
        EXPECT_GE(pause, 120 * ms);
        EXPECT_LT(pause, 1'000 * ms);
    }
}

TEST_F(Sensor, FailedCommandReturnsAtOnceWithoutPauseOrRead) {
    EmulatedSensor bus(Config{.faults = {Fault{Op::Write, 1, EREMOTEIO}}});
    auto handle = open();
    ASSERT_TRUE(handle.has_value());
    const std::int64_t start = emulator::monotonic_ns();
    const auto value = measure(SensorState{}, *handle, MeasureMode::OneTimeH);
    const std::int64_t took = emulator::monotonic_ns() - start;
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text, "write /dev/i2c-1: remote I/O error");
    EXPECT_LT(took, 100 * ms);  // Well under the 120 ms conversion pause.
    const auto t = bus.transcript();
    // The address selection and the failed write; a read after the failure would make a third
    // event.
    ASSERT_EQ(t.size(), 2U);
    EXPECT_EQ(t.back().op, Op::Write);
}

TEST_F(Sensor, ReadFailuresGiveNoValue) {
    // Three ways for the first read to go wrong: an error, no bytes at all, and one byte of the
    // two.
    const struct {
        Fault fault;
        const char* text;
    } cases[] = {
        {Fault{Op::Read, 1, EIO}, "read /dev/i2c-1: input/output error"},
        {Fault{Op::Read, 1, 0, 0}, "EOF"},
        {Fault{Op::Read, 1, 0, 1}, "read /dev/i2c-1: short read"},
    };
    for (const auto& c : cases) {
        // A new sensor for each case, so that its fault again applies to the first read.
        EmulatedSensor bus(Config{.counts = {0x8390}, .faults = {c.fault}});
        auto handle = open();
        ASSERT_TRUE(handle.has_value());
        const auto value = measure(SensorState{}, *handle, MeasureMode::OneTimeH);
        ASSERT_FALSE(value.has_value()) << c.text;
        EXPECT_EQ(value.error().text, c.text);
    }
}

TEST_F(Sensor, ResetFailureComesBack) {
    EmulatedSensor bus(Config{.sensor_present = false});
    auto handle = open();
    // Opening succeeds even with no sensor there, because selecting an address sends nothing on
    // the bus; the first write finds out.
    ASSERT_TRUE(handle.has_value());
    const auto done = reset(*handle);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, "write /dev/i2c-1: remote I/O error");
}

TEST_F(Sensor, UnknownModeSendsNothing) {
    EmulatedSensor bus(Config{});
    auto handle = open();
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(measure(SensorState{}, *handle, static_cast<MeasureMode>(0)).has_value());
    // Only the address selection: the mode is rejected before anything is written.
    EXPECT_EQ(bus.transcript().size(), 1U);
}

TEST_F(Sensor, LayersPrintNothingAtThresholdError) {
    EmulatedSensor bus(Config{.counts = {100}});
    (void)std::fflush(stdout);
    // Standard output is redirected at descriptor level, so whatever the layers write there lands
    // in this file.
    char path[] = "/tmp/bh1750_test.XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    // The && chain stops at the first failure, so the handle is not used unless it opened.
    const auto measured = [&] {
        auto handle = open();
        return handle && reset(*handle) && measure(SensorState{}, *handle, MeasureMode::OneTimeH);
    };
    ASSERT_TRUE(log::set_threshold("i2c", log::Severity::Error).has_value());
    ASSERT_TRUE(log::set_threshold("bh1750", log::Severity::Error).has_value());
    // Results are kept and checked once standard output is restored, so that their failure
    // messages do not end up in the file.
    const bool quiet_ok = measured();
    // Duplicated descriptors share one file offset, so the position here is the number of bytes
    // written through standard output so far.
    const off_t quiet = ::lseek(file, 0, SEEK_CUR);
    ASSERT_TRUE(log::set_threshold("i2c", log::Severity::Debug).has_value());
    ASSERT_TRUE(log::set_threshold("bh1750", log::Severity::Debug).has_value());
    const bool loud_ok = measured();
    const off_t loud = ::lseek(file, 0, SEEK_CUR);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    ::unlink(path);
    EXPECT_TRUE(quiet_ok);
    EXPECT_TRUE(loud_ok);
    EXPECT_EQ(quiet, 0);
    EXPECT_GT(loud, 0);  // The same exchange at Debug does say something.
}

}  // namespace
}  // namespace ui::bh1750
