// An emulated /dev/i2c-1 with a BH1750 behind it, for tests and the demo.
//
// Built on umockdev: the process (and every child it starts) must run with
// libumockdev-preload.so.0 preloaded; `ensure_preloaded` arranges that. The
// real open/ioctl/read/write calls of the code under test reach the handler
// here, which answers like i2c-dev with a sensor at the chosen address,
// records a transcript and injects the faults it is told to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui::emulator {

enum class Op : std::uint8_t { SelectAddress, Write, Read };

struct Event {
    Op op;
    std::vector<std::uint8_t> bytes;  // Written, or delivered by a read.
    unsigned long argument = 0;       // The address selected, or the count asked to read.
    long result = 0;                  // What the call returned (-1 on error).
    int error = 0;                    // errno returned with -1.
    std::int64_t t_ns = 0;            // CLOCK_MONOTONIC when the call arrived.
};

// Makes calls `nth` .. `nth + times - 1` of `op` (counted from 1, failed calls
// included) fail with `error`, or, with error 0, return `returns` bytes.
struct Fault {
    Op op;
    int nth = 1;
    int error = 0;
    long returns = -1;
    int times = 1;
};

enum class Node : std::uint8_t {
    Present,     // /dev/i2c-1 exists and is served here.
    Absent,      // No node: open falls through to the host's /dev.
    Unreadable,  // Mode 0000: open is refused unless the caller bypasses file modes.
};

struct Config {
    Node node = Node::Present;
    bool sensor_present = true;  // false: nothing acknowledges on the bus.
    std::uint8_t sensor_address = 0x23;
    std::vector<std::uint16_t> counts{0};  // Raw counts served in order, cycling.
    std::function<std::uint16_t(std::size_t)> count_source{};  // Overrides `counts` when set.
    std::vector<Fault> faults{};
};

class EmulatedSensor {
  public:
    explicit EmulatedSensor(Config config);
    ~EmulatedSensor();
    EmulatedSensor(const EmulatedSensor&) = delete;
    EmulatedSensor& operator=(const EmulatedSensor&) = delete;

    [[nodiscard]] std::vector<Event> transcript() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// While alive, the calling thread loses CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH from its effective set, so file modes hold even for root.
class HonourFileModes {
  public:
    HonourFileModes();
    ~HonourFileModes();
    HonourFileModes(const HonourFileModes&) = delete;
    HonourFileModes& operator=(const HonourFileModes&) = delete;

  private:
    unsigned saved_ = 0;
    bool changed_ = false;
};

// True when the host itself has the node; tests of a missing device skip then.
[[nodiscard]] bool host_has_i2c_1();

// Re-executes the current program with the emulator's preload library in
// front when it is not loaded yet. Call first thing in main().
void ensure_preloaded(char** argv);

[[nodiscard]] std::int64_t monotonic_ns();

}  // namespace ui::emulator
