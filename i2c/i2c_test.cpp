/*
 * Runs the bus functions against an emulated /dev/i2c-1 and checks both what they return and which
 * system calls they made. Each test builds an EmulatedSensor before it opens the bus, with the
 * sensor counts and faults scripted in its Config. The transcript then lists the calls in order,
 * starting with the address selection, so the first transfer is entry 1. Failed transfers are
 * covered by one parameterised test, and counting open descriptors shows that a failed open leaves
 * none behind.
 */
#include "i2c/i2c.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulated_sensor.hpp"

namespace ui::i2c {
namespace {

using emulator::Config;
using emulator::EmulatedSensor;
using emulator::Fault;
using emulator::Node;
using emulator::Op;
using Bytes = std::vector<std::uint8_t>;

// Descriptors of this process open on the bus device node.
int open_on_device() {
    // Resolves each link in /proc/self/fd and compares only the end of the target, so the node
    // counts whatever directory stands in front of /dev.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            std::array<char, 512> target{};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink adds no terminator, hence the explicit length below. The "." and ".."
            // entries are not links, give -1 and are passed over.
            const ssize_t len = ::readlink(link.c_str(), target.data(), target.size() - 1);
            if (len > 0 && std::string_view(target.data(), static_cast<std::size_t>(len))
                               .ends_with("/dev/i2c-1")) {
                ++n;
            }
        }
        ::closedir(d);
    }
    return n;
}

TEST(Bus, OpensSelectsAndTransfers) {
    EmulatedSensor bus(Config{.counts = {0x1234}});
    auto handle = open_bus(0x23, 1);
    ASSERT_TRUE(handle.has_value()) << handle.error().text;
    EXPECT_EQ(handle->path(), "/dev/i2c-1");
    EXPECT_EQ(handle->address(), 0x23);
    EXPECT_EQ(handle->bus(), 1);

    const std::array<std::uint8_t, 1> reset{0x07};
    ASSERT_TRUE(write(*handle, reset).has_value());
    std::array<std::uint8_t, 2> got{};
    ASSERT_TRUE(read(*handle, got).has_value());
    // The raw count 0x1234 arrives high byte first.
    EXPECT_EQ(got, (std::array<std::uint8_t, 2>{0x12, 0x34}));
    ASSERT_TRUE(close(*handle).has_value());
    // close took the descriptor out of the handle, though the object itself lives on.
    EXPECT_FALSE(handle->is_open());

    const auto t = bus.transcript();
    // Selection, write and read; opening and closing the device leave no entry.
    ASSERT_EQ(t.size(), 3U);
    EXPECT_EQ(t[0].op, Op::SelectAddress);
    EXPECT_EQ(t[0].argument, 0x23U);
    EXPECT_EQ(t[1].op, Op::Write);
    EXPECT_EQ(t[1].bytes, Bytes{0x07});
    EXPECT_EQ(t[2].op, Op::Read);
    EXPECT_EQ(t[2].argument, 2U);
}

TEST(Bus, PartialWriteContinuesWithTheRest) {
    // The first write reports one byte taken, with no error, so write() has to go round its loop
    // again.
    EmulatedSensor bus(Config{.faults = {Fault{Op::Write, 1, 0, 1}}});
    auto handle = open_bus(0x23, 1);
    ASSERT_TRUE(handle.has_value());
    const std::array<std::uint8_t, 3> bytes{0xa1, 0xb2, 0xc3};
    ASSERT_TRUE(write(*handle, bytes).has_value());
    const auto t = bus.transcript();
    ASSERT_EQ(t.size(), 3U);
    // Only the accepted byte is recorded for the cut call; the other two follow in a call of their
    // own.
    EXPECT_EQ(t[1].bytes, Bytes{0xa1});
    EXPECT_EQ(t[2].bytes, (Bytes{0xb2, 0xc3}));
}

TEST(Bus, InterruptedCallsAreRepeated) {
    // Writes 1 to 3 and reads 1 to 2 fail with EINTR. The counts include failed calls, so the
    // fourth write and the third read are the first to succeed.
    EmulatedSensor bus(
        Config{.counts = {0x0102},
               .faults = {Fault{Op::Write, 1, EINTR, -1, 3}, Fault{Op::Read, 1, EINTR, -1, 2}}});
    auto handle = open_bus(0x23, 1);
    ASSERT_TRUE(handle.has_value());
    const std::array<std::uint8_t, 1> command{0x20};
    ASSERT_TRUE(write(*handle, command).has_value());
    std::array<std::uint8_t, 2> got{};
    ASSERT_TRUE(read(*handle, got).has_value());
    EXPECT_EQ(got, (std::array<std::uint8_t, 2>{0x01, 0x02}));

    // select, three interrupted writes and the one that went through, then two and one reads.
    const auto t = bus.transcript();
    ASSERT_EQ(t.size(), 8U);
    const std::array<std::pair<Op, int>, 8> expected{{{Op::SelectAddress, 0},
                                                      {Op::Write, EINTR},
                                                      {Op::Write, EINTR},
                                                      {Op::Write, EINTR},
                                                      {Op::Write, 0},
                                                      {Op::Read, EINTR},
                                                      {Op::Read, EINTR},
                                                      {Op::Read, 0}}};
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].op, expected[i].first) << i;
        EXPECT_EQ(t[i].error, expected[i].second) << i;
    }
}

TEST(Bus, MissingDeviceIsAnOpenError) {
    // With Node::Absent the open reaches the host's /dev, where a real node would make it succeed
    // and break the expectation.
    if (emulator::host_has_i2c_1()) {
        GTEST_SKIP() << "this host has a real /dev/i2c-1";
    }
    EmulatedSensor bus(Config{.node = Node::Absent});
    const auto handle = open_bus(0x23, 1);
    // Must stop the test here, since error() may only be called on a result without a value.
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().text, "open /dev/i2c-1: no such file or directory");
    EXPECT_EQ(handle.error().code, ENOENT);
}

TEST(Bus, RefusedPermissionIsAnOpenError) {
    EmulatedSensor bus(Config{.node = Node::Unreadable});
    // Root may open a file of mode 0000, so the capabilities that allow it are dropped for this
    // thread until the end of the test.
    const emulator::HonourFileModes as_a_user;
    const auto handle = open_bus(0x23, 1);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().text, "open /dev/i2c-1: permission denied");
    // The open itself was refused, so no address selection was ever attempted.
    EXPECT_TRUE(bus.transcript().empty());
}

TEST(Bus, BusyAddressClosesTheDeviceAndGivesTheBareText) {
    // Selections are counted across handles: the first open_bus uses up number 1 and succeeds, the
    // second meets EBUSY.
    EmulatedSensor bus(Config{.faults = {Fault{Op::SelectAddress, 2, EBUSY}}});
    {
        // The inner scope destroys this handle, and so closes its descriptor, before the second
        // open.
        const auto first = open_bus(0x23, 1);
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(open_on_device(), 1);  // The check does see an open device.
    }
    // A baseline of zero, so that the last check can only see a descriptor left by the failed
    // open.
    ASSERT_EQ(open_on_device(), 0);
    const auto handle = open_bus(0x23, 1);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().text, "device or resource busy");
    EXPECT_EQ(handle.error().code, EBUSY);
    EXPECT_EQ(open_on_device(), 0);
}

// One row of the failure table. `failing` says which transfer to run; it can differ from the
// operation in `fault`, as in the rows without a sensor.
struct TransferFault {
    const char* name;
    bool sensor_present;
    Fault fault;
    Op failing;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const TransferFault& c, std::ostream* os) {
    *os << c.name;
}

class TransferFailure : public testing::TestWithParam<TransferFault> {};

TEST_P(TransferFailure, ComesBackWithItsText) {
    const TransferFault& c = GetParam();
    EmulatedSensor bus(Config{.sensor_present = c.sensor_present, .faults = {c.fault}});
    auto handle = open_bus(0x23, 1);
    // Opening has to work even in the rows without a sensor, because selecting an address sends
    // nothing over the bus.
    ASSERT_TRUE(handle.has_value()) << handle.error().text;
    // Starts out as success, so a transfer that reports no error fails the assertion below.
    std::expected<void, Error> result;
    if (c.failing == Op::Write) {
        const std::array<std::uint8_t, 1> command{0x20};
        result = write(*handle, command);
    } else {
        // Two bytes are asked for, so a read of one is short and a read of none is "EOF".
        std::array<std::uint8_t, 2> got{};
        result = read(*handle, got);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.text);
}

// In the rows without a sensor the fault is set for call 99 of the other operation and never
// fires; the missing acknowledgement alone causes the error. Faults with error 0 return a byte
// count instead: 0 written gives "short write", 1 of 2 read gives "short read". The lambda turns
// each row's name into the test name, which therefore has to be a valid identifier part and
// unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransferFailure,
    testing::Values(TransferFault{"NoAcknowledge", false, Fault{Op::Read, 99}, Op::Write,
                                  "write /dev/i2c-1: remote I/O error"},
                    TransferFault{"WriteNotAcknowledged", true, Fault{Op::Write, 1, EREMOTEIO},
                                  Op::Write, "write /dev/i2c-1: remote I/O error"},
                    TransferFault{"WriteOfNothing", true, Fault{Op::Write, 1, 0, 0}, Op::Write,
                                  "write /dev/i2c-1: short write"},
                    TransferFault{"ReadIo", true, Fault{Op::Read, 1, EIO}, Op::Read,
                                  "read /dev/i2c-1: input/output error"},
                    TransferFault{"ReadTimeout", true, Fault{Op::Read, 1, ETIMEDOUT}, Op::Read,
                                  "read /dev/i2c-1: connection timed out"},
                    TransferFault{"ReadNotAcknowledged", false, Fault{Op::Write, 99}, Op::Read,
                                  "read /dev/i2c-1: remote I/O error"},
                    TransferFault{"ReadOfNothing", true, Fault{Op::Read, 1, 0, 0}, Op::Read, "EOF"},
                    TransferFault{"ReadOfOneByte", true, Fault{Op::Read, 1, 0, 1}, Op::Read,
                                  "read /dev/i2c-1: short read"}),
    [](const testing::TestParamInfo<TransferFault>& p) { return p.param.name; });

}  // namespace
}  // namespace ui::i2c
