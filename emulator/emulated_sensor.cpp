/*
 * Plays a BH1750 on an I2C bus: a umockdev testbed holds a /dev/i2c-1 whose ioctl, write and read
 * calls arrive at three handlers here. For a call it models, a handler counts it, lets a
 * configured fault override the answer, replies, and records an event that transcript() later
 * copies out. The handlers share one State, guarded by its mutex. Further helpers serve the
 * file-mode cases and restart the process with the preload library that umockdev works through.
 */
#include "emulated_sensor.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/i2c-dev.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#ifndef EMULATOR_PRELOAD
#define EMULATOR_PRELOAD "libumockdev-preload.so.0"
#endif

namespace ui::emulator {

// Handlers get a raw pointer to this, so it must stay at one address while they are attached. They
// hold the mutex when they call fault_for, acknowledged or record, none of which locks by itself.
struct EmulatedSensor::State {
    Config config;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;
    std::vector<Event> events;
    int calls[3] = {0, 0, 0};
    // Moves on only when the sensor answers, so a read failed by an error does not use up a count.
    std::size_t served = 0;
    unsigned long selected = 0;

    // The fault for the call just counted, if any.
    const Fault* fault_for(Op op) {
        // Counts the call whether or not a fault hits it, so it must run just once per call. With
        // nth 2 and times 2 a fault hits calls 2 and 3; the first match in the list wins.
        const int n = ++calls[static_cast<int>(op)];
        const auto hit = std::ranges::find_if(config.faults, [&](const Fault& f) {
            return f.op == op && n >= f.nth && n < f.nth + f.times;
        });
        return hit == config.faults.end() ? nullptr : &*hit;
    }

    bool acknowledged() const { return config.sensor_present && selected == config.sensor_address; }

    void record(Event event) { events.push_back(std::move(event)); }
};

namespace {

using State = EmulatedSensor::State;

gboolean on_ioctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer data) {
    auto* s = static_cast<State*>(data);
    const std::int64_t t = monotonic_ns();
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (request != I2C_SLAVE) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0;
    // I2C_SLAVE carries the address as the argument's own value, not behind a pointer, so the raw
    // argument bytes are the address.
    std::memcpy(&address, arg->data,
                std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));

    const std::lock_guard lock(s->mutex);
    Event e{Op::SelectAddress, {}, address, 0, 0, t};
    if (const Fault* f = s->fault_for(Op::SelectAddress); f != nullptr && f->error != 0) {
        e.result = -1;
        e.error = f->error;
    } else if (address > 0x7f) {
        e.result = -1;
        e.error = EINVAL;
    } else {
        s->selected = address;
    }
    // The client may run on from here before the event is stored; the lock is still held, so a
    // transcript() call waits for it.
    umockdev_ioctl_client_complete(client, e.result, e.error);
    s->record(std::move(e));
    return TRUE;
}

// Commands are recorded but not interpreted: a later read gives the next count whatever was
// written.
gboolean on_write(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer data) {
    auto* s = static_cast<State*>(data);
    const std::int64_t t = monotonic_ns();
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const auto len = static_cast<std::size_t>(std::max(arg->data_len, 0));

    const std::lock_guard lock(s->mutex);
    Event e{Op::Write,   std::vector<std::uint8_t>(arg->data, arg->data + len),
            s->selected, static_cast<long>(len),
            0,           t};
    if (const Fault* f = s->fault_for(Op::Write); f != nullptr) {
        // An error-free fault accepts at most f->returns bytes and the event keeps just those: a
        // one-byte write with returns 0 gives result 0 and no bytes. Whether the sensor would
        // acknowledge is not looked at then.
        e.result = f->error != 0 ? -1 : std::min(f->returns, static_cast<long>(len));
        e.error = f->error;
        if (f->error == 0) {
            e.bytes.resize(static_cast<std::size_t>(std::max(e.result, 0L)));
        }
    } else if (!s->acknowledged()) {
        e.result = -1;
        e.error = EREMOTEIO;
    }
    umockdev_ioctl_client_complete(client, e.result, e.error);
    s->record(std::move(e));
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer data) {
    auto* s = static_cast<State*>(data);
    const std::int64_t t = monotonic_ns();
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const auto asked = static_cast<std::size_t>(std::max(arg->data_len, 0));

    const std::lock_guard lock(s->mutex);
    Event e{Op::Read, {}, asked, static_cast<long>(asked), 0, t};
    const Fault* f = s->fault_for(Op::Read);
    if (f != nullptr && f->error != 0) {
        e.result = -1;
        e.error = f->error;
    } else if (!s->acknowledged()) {
        e.result = -1;
        e.error = EREMOTEIO;
    } else {
        const std::size_t i = s->served++;
        // A count_source takes precedence; otherwise the list repeats, so counts {60, 1200} give
        // 60, 1200, 60. The constructor keeps the list from being empty, which the remainder
        // needs.
        const std::uint16_t count = s->config.count_source
                                        ? s->config.count_source(i)
                                        : s->config.counts[i % s->config.counts.size()];
        // After the two result bytes the bus floats high.
        std::vector<std::uint8_t> out(asked, 0xff);
        // High byte first: 0x1234 goes out as 0x12, 0x34, and a fault with returns 1 delivers only
        // the 0x12.
        if (asked > 0) {
            out[0] = static_cast<std::uint8_t>(count >> 8);
        }
        if (asked > 1) {
            out[1] = static_cast<std::uint8_t>(count & 0xff);
        }
        // A short read or EOF delivers only its first bytes; the rest of the
        // caller's buffer is left as it was.
        std::size_t delivered = asked;
        if (f != nullptr) {
            delivered =
                static_cast<std::size_t>(std::clamp(f->returns, 0L, static_cast<long>(asked)));
            e.result = static_cast<long>(delivered);
        }
        std::copy_n(out.begin(), delivered, arg->data);
        e.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(delivered));
    }
    umockdev_ioctl_client_complete(client, e.result, e.error);
    s->record(std::move(e));
    return TRUE;
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (std::int64_t{t.tv_sec} * 1'000'000'000) + t.tv_nsec;
}

EmulatedSensor::EmulatedSensor(Config config) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.config = std::move(config);
    if (s.config.counts.empty()) {
        s.config.counts.push_back(0);
    }
    s.testbed = umockdev_testbed_new();
    gchar* dir = umockdev_testbed_get_root_dir(s.testbed);
    const std::string root = dir;
    g_free(dir);
    // The handler stays null, which tells the destructor that there is nothing to detach.
    if (s.config.node == Node::Absent) {
        return;
    }

    const std::string dev = root + "/dev";
    const std::string node = dev + "/i2c-1";
    if (g_mkdir_with_parents(dev.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot create " + dev);
    }
    const int fd = ::open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + node);
    }
    ::close(fd);
    // Mode 0 shuts out the owner too, but not a process with CAP_DAC_OVERRIDE, as root usually
    // has; hence honour_file_modes in RunOptions.
    if (s.config.node == Node::Unreadable) {
        ::chmod(node.c_str(), 0);
    }

    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &s);
    g_signal_connect(s.handler, "handle-write", G_CALLBACK(on_write), &s);
    g_signal_connect(s.handler, "handle-read", G_CALLBACK(on_read), &s);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(s.testbed, "/dev/i2c-1", s.handler, &error)) {
        const std::string why = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the emulated bus: " + why);
    }
}

// Detaches first, because the handlers point into State, which is freed after this body; an error
// from the detach is dropped.
EmulatedSensor::~EmulatedSensor() {
    State& s = *state_;
    if (s.handler != nullptr) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(s.testbed, "/dev/i2c-1", &error);
        g_clear_error(&error);
        g_object_unref(s.handler);
    }
    g_object_unref(s.testbed);
}

std::vector<Event> EmulatedSensor::transcript() const {
    const std::lock_guard lock(state_->mutex);
    return state_->events;
}

namespace {

// Version 3 of the interface splits each set into two 32-bit words, hence the array of two; pid 0
// means the calling thread.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

// Both capability numbers are below 32, so their bits lie in data[0].
constexpr unsigned dac_bits = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);

}  // namespace

HonourFileModes::HonourFileModes() {
    __user_cap_data_struct data[2]{};
    if (!capabilities(data, false)) {
        return;
    }
    saved_ = data[0].effective;
    // Only the effective set shrinks. The permitted set keeps the bits, which lets the destructor
    // raise them again; changed_ stays false if there was nothing to drop or the call failed.
    data[0].effective &= ~dac_bits;
    changed_ = saved_ != data[0].effective && capabilities(data, true);
}

HonourFileModes::~HonourFileModes() {
    __user_cap_data_struct data[2]{};
    if (changed_ && capabilities(data, false)) {
        data[0].effective = saved_;
        capabilities(data, true);
    }
}

// Ask before an EmulatedSensor with a node exists, since the preload redirects this path into the
// testbed.
bool host_has_i2c_1() {
    struct stat st {};
    return ::stat("/dev/i2c-1", &st) == 0;
}

void ensure_preloaded(char** argv) {
    const char* current = std::getenv("LD_PRELOAD");
    const std::string preload = current != nullptr ? current : "";
    // Ends the restart: the new process runs main() again, finds the library named here and
    // returns.
    if (preload.find("libumockdev-preload") != std::string::npos) {
        return;
    }
    const std::string wanted = preload.empty() ? EMULATOR_PRELOAD : EMULATOR_PRELOAD ":" + preload;
    ::setenv("LD_PRELOAD", wanted.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("re-executing with the umockdev preload");
    std::_Exit(127);
}

}  // namespace ui::emulator
