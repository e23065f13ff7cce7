// The built program against the emulated sensor: exact bytes on both
// streams, exit status, the bus transcript and its timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "emulated_sensor.hpp"

namespace {

using ui::emulator::Config;
using ui::emulator::EmulatedSensor;
using ui::emulator::Event;
using ui::emulator::Fault;
using ui::emulator::Node;
using ui::emulator::Op;
using ui::emulator::RunOptions;
using ui::emulator::RunResult;

constexpr std::int64_t ms = 1'000'000;

// The meter under test: this build's, or another's given by UI_UNDER_TEST,
// started through UI_LAUNCHER (qemu-user for a cross-built one, which brings
// its own preload library and must not get this machine's).
RunOptions ui_command() {
    RunOptions options;
    // An empty variable counts as unset. The launcher is split at white space without quoting, so
    // "qemu-arm -L /sysroot" becomes three arguments ahead of the program.
    if (const char* launcher = std::getenv("UI_LAUNCHER"); launcher != nullptr && *launcher != 0) {
        std::istringstream words(launcher);
        for (std::string w; words >> w;) {
            options.argv.push_back(w);
        }
        options.unset_env = {"LD_PRELOAD"};
    }
    const char* ui = std::getenv("UI_UNDER_TEST");
    // Comes after the launcher's words; UI_BINARY is set by the build and serves when the variable
    // is unset or empty.
    options.argv.emplace_back(ui != nullptr && *ui != 0 ? ui : UI_BINARY);
    return options;
}

// With lines above 0 the meter is killed once that many have come; with 0, run() waits for it to
// exit by itself or for the timeout.
RunResult run_ui(std::size_t lines, bool honour_file_modes = false) {
    RunOptions options = ui_command();
    options.stop_after_lines = lines;
    options.honour_file_modes = honour_file_modes;
    // Pins the child's zone to UTC, which expect_fatal_line relies on when it reads the stamp back
    // with timegm.
    options.env = {{"TZ", "UTC0"}};
    return ui::emulator::run(options);
}

std::string lines_for(const std::vector<int>& lux) {
    std::string out;
    for (const int v : lux) {
        out += "Illuminance: " + std::to_string(v) + " lx\n";
    }
    return out;
}

// The one fatal line: its time is now (UTC here), the rest exact.
void expect_fatal_line(const std::string& out, const std::string& message) {
    // 2026-12-21T08:00:00.123 [    main] \e[31mFATAL\e[0m  message\n
    const std::string layout = "dddd-dd-ddTdd:dd:dd.ddd";
    const std::string tag = " [    main] \x1b[31mFATAL\x1b[0m  ";
    // The length is checked first because the indexing and substr calls below need it. For "EOF"
    // it is 23 + 28 + 3 + 1 = 55. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(out.size(), layout.size() + tag.size() + message.size() + 1) << "stdout: " << out;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] == 'd') {
            ASSERT_TRUE(out[i] >= '0' && out[i] <= '9') << "stdout: " << out;
        } else {
            ASSERT_EQ(out[i], layout[i]) << "stdout: " << out;
        }
    }
    EXPECT_EQ(out.substr(layout.size()), tag + message + "\n");

    std::tm parts{};
    // tm counts years from 1900 and months from 0. The digits were checked above, so stoi cannot
    // throw here.
    parts.tm_year = std::stoi(out.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(out.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(out.substr(8, 2));
    parts.tm_hour = std::stoi(out.substr(11, 2));
    parts.tm_min = std::stoi(out.substr(14, 2));
    parts.tm_sec = std::stoi(out.substr(17, 2));
    const std::time_t stamped = ::timegm(&parts);
    EXPECT_LE(std::abs(std::time(nullptr) - stamped), 30) << out;
}

std::vector<Event> of(const std::vector<Event>& t, Op op) {
    std::vector<Event> picked;
    std::ranges::copy_if(t, std::back_inserter(picked),
                         [op](const Event& e) { return e.op == op; });
    return picked;
}

// Lux is the count divided by 1.2 with the fraction cut off: 1 gives 0, 1000 gives 833, 33680
// gives 28066 (from 28066.67). 65535 is the largest two-byte count and gives a number of five
// digits, the longest possible.
TEST(Meter, PrintsEveryMeasurementExactlyAndNothingOnStandardOutput) {
    EmulatedSensor bus(Config{.counts = {0, 1, 1000, 65535, 33680}});
    const RunResult r = run_ui(5);
    // run() kills the meter after the fifth line and then leaves exited false; true here would
    // mean that it gave up early.
    EXPECT_FALSE(r.exited) << "status " << r.status << ", stdout: " << r.out;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, lines_for({0, 0, 833, 54612, 28066}));
    EXPECT_EQ(r.out, "");
}

// Plain char is signed on x86 and unsigned on ARM: result bytes of 0x80 and
// above must come out the same on both.
TEST(Meter, ResultBytesFromHalfwayUpAreNotSignExtended) {
    // The first two counts have the top bit set in both bytes, the last two only in the low one.
    // 0x0080 is 128, and 128 / 1.2 = 106.67 prints as 106; a low byte read as -128 could not give
    // that.
    EmulatedSensor bus(Config{.counts = {0x80ff, 0xff80, 0x7f80, 0x0080}});
    const RunResult r = run_ui(4);
    EXPECT_EQ(r.err, lines_for({27519, 54506, 27200, 106}));
}

TEST(Meter, TalksToTheSensorInOrderWithItsPauses) {
    EmulatedSensor bus(Config{.counts = {500}});
    const RunResult r = run_ui(3);
    ASSERT_EQ(r.err, lines_for({416, 416, 416}));
    const auto t = bus.transcript();
    // Address selection and reset make two events, then come a command and a read for each of
    // three lines: 8 at least. Asserted, since the indexing below depends on it.
    ASSERT_GE(t.size(), 2U + (3U * 2U));
    EXPECT_EQ(t[0].op, Op::SelectAddress);
    EXPECT_EQ(t[0].argument, 0x23U);
    EXPECT_EQ(t[1].op, Op::Write);
    EXPECT_EQ(t[1].bytes, std::vector<std::uint8_t>{0x07});
    // Walks the pairs of command and read. The condition i + 1 < size drops a last command whose
    // read was cut off by the kill.
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
        EXPECT_EQ(t[i].op, Op::Write) << i;
        EXPECT_EQ(t[i].bytes, std::vector<std::uint8_t>{0x20}) << i;
        EXPECT_EQ(t[i + 1].op, Op::Read) << i;
        EXPECT_EQ(t[i + 1].argument, 2U) << i;
        EXPECT_GE(t[i + 1].t_ns - t[i].t_ns, 120 * ms) << "conversion pause, cycle " << i / 2;
        if (i + 2 < t.size()) {
            EXPECT_GE(t[i + 2].t_ns - t[i + 1].t_ns, 500 * ms) << "pause after line " << i / 2;
            EXPECT_GE(t[i + 2].t_ns - t[i].t_ns, 620 * ms) << "cycle " << i / 2;
            EXPECT_LT(t[i + 2].t_ns - t[i].t_ns, 5'000 * ms) << "cycle " << i / 2;
        }
    }
    // The first measurement follows the reset's 3 us pause at once.
    EXPECT_LT(t[2].t_ns - t[1].t_ns, 100 * ms);
}

TEST(Meter, LinesArriveAtLeastACycleApart) {
    EmulatedSensor bus(Config{.counts = {7}});
    const RunResult r = run_ui(4);
    ASSERT_EQ(r.err_line_ns.size(), 4U);
    for (std::size_t i = 1; i < r.err_line_ns.size(); ++i) {
        const std::int64_t gap = r.err_line_ns[i] - r.err_line_ns[i - 1];
        // Arrival times carry the reader's own delay; the transcript test holds the exact bound.
        EXPECT_GE(gap, 600 * ms) << i;
        EXPECT_LT(gap, 5'000 * ms) << i;
    }
}

TEST(Meter, InterruptedTransfersAreRepeatedNotReported) {
    // Write 1 is the reset, so writes 2 to 4 interrupt the first command three times and write 5
    // gets through. Read 1 succeeds, reads 2 and 3 interrupt the second measurement, and read 4
    // completes it.
    EmulatedSensor bus(
        Config{.counts = {1200},
               .faults = {Fault{Op::Write, 2, EINTR, -1, 3}, Fault{Op::Read, 2, EINTR, -1, 2}}});
    const RunResult r = run_ui(2);
    EXPECT_EQ(r.err, lines_for({1000, 1000}));
    EXPECT_EQ(r.out, "");
}

// message is the expected text of the fatal line, lines_before the lux values printed ahead of it.
struct FailureCase {
    const char* name;
    Config config;
    const char* message;
    std::vector<int> lines_before;
    bool honour_file_modes = false;
};

// googletest finds this by argument-dependent lookup and shows the case's name in place of a dump
// of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class MeterFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MeterFailure, EndsWithOneFatalLineAndStatusOne) {
    const FailureCase& c = GetParam();
    // With no emulated node, the open would reach the host's own bus.
    if (c.config.node == Node::Absent && ui::emulator::host_has_i2c_1()) {
        GTEST_SKIP() << "this host has a real /dev/i2c-1";
    }
    EmulatedSensor bus(c.config);
    const RunResult r = run_ui(0, c.honour_file_modes);
    ASSERT_TRUE(r.exited) << "timed out: " << r.timed_out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lines_for(c.lines_before));
    expect_fatal_line(r.out, c.message);
    const auto reads = of(bus.transcript(), Op::Read);
    // A failure must not be retried: at most one read beyond those that gave a line.
    // LaterReadTimesOut prints one line and makes two reads.
    EXPECT_LE(reads.size(), c.lines_before.size() + 1);
}

// Faults name an operation and which call of it to hit. LaterCommandNotAcknowledged hits write 4,
// the third measurement's command, so counts 60 and 1200 have by then printed 50 and 1000. An
// error of 0 with a return value of 0 or 1 plays a call that succeeds but moves too few bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, MeterFailure,
    testing::Values(
        FailureCase{"NoDevice",
                    Config{.node = Node::Absent},
                    "open /dev/i2c-1: no such file or directory",
                    {}},
        FailureCase{"NoPermission",
                    Config{.node = Node::Unreadable},
                    "open /dev/i2c-1: permission denied",
                    {},
                    true},
        FailureCase{"AddressBusy",
                    Config{.faults = {Fault{Op::SelectAddress, 1, EBUSY}}},
                    "device or resource busy",
                    {}},
        FailureCase{"NothingAt0x23",
                    Config{.sensor_present = false},
                    "write /dev/i2c-1: remote I/O error",
                    {}},
        FailureCase{"ResetWriteOfNothing",
                    Config{.faults = {Fault{Op::Write, 1, 0, 0}}},
                    "write /dev/i2c-1: short write",
                    {}},
        FailureCase{"FirstCommandNotAcknowledged",
                    Config{.faults = {Fault{Op::Write, 2, EREMOTEIO}}},
                    "write /dev/i2c-1: remote I/O error",
                    {}},
        FailureCase{"LaterCommandNotAcknowledged",
                    Config{.counts = {60, 1200}, .faults = {Fault{Op::Write, 4, EREMOTEIO}}},
                    "write /dev/i2c-1: remote I/O error",
                    {50, 1000}},
        FailureCase{"ReadIo",
                    Config{.faults = {Fault{Op::Read, 1, EIO}}},
                    "read /dev/i2c-1: input/output error",
                    {}},
        FailureCase{"LaterReadTimesOut",
                    Config{.counts = {12}, .faults = {Fault{Op::Read, 2, ETIMEDOUT}}},
                    "read /dev/i2c-1: connection timed out",
                    {10}},
        FailureCase{"ReadOfNothing", Config{.faults = {Fault{Op::Read, 1, 0, 0}}}, "EOF", {}},
        FailureCase{"ReadOfOneByte",
                    Config{.counts = {0x1234}, .faults = {Fault{Op::Read, 1, 0, 1}}},
                    "read /dev/i2c-1: short read",
                    {}}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

}  // namespace
