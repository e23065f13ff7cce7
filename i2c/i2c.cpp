/*
 * Opens an i2c-dev node, selects a slave address on it and moves bytes through it, handing
 * failures back as Error values. open_bus yields a BusHandle that owns the descriptor; write and
 * read borrow it, and close takes the descriptor out of it. System call failures mostly go through
 * os_error, which joins the operation, the path and the errno text. Openings, transfers and
 * closings are logged at Debug on one channel.
 */
#include "i2c/i2c.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "log/log.hpp"

namespace ui::i2c {
namespace {

using log::Severity;

// Priority 1001 runs this before ordinary static initialisers, so one of them that uses the bus
// already finds the channel registered.
const log::LogChannel lg __attribute__((init_priority(1001))) =
    log::register_channel("i2c", Severity::Debug);

// `code` is taken before the text is built, which may allocate.
Error os_error(const char* op, int bus, int code) {
    return {std::string(op) + " " + device_path(bus) + ": " + errno_text(code), code};
}

void debug_bytes(const char* op, const BusHandle& handle, std::span<const std::uint8_t> bytes) {
    // Leaves before any hex is built; emitf would drop the line too, but only after that work.
    if (!log::enabled(lg, Severity::Debug)) {
        return;
    }
    std::string hex;
    for (const std::uint8_t b : bytes) {
        // Room for a space, two digits and the terminator: 0x07 becomes " 07".
        std::array<char, 4> two{};
        (void)std::snprintf(two.data(), two.size(), " %02x", b);
        hex += two.data();
    }
    log::emitf(lg, Severity::Debug, "%s %s @0x%02x:%s", op, handle.path().c_str(), handle.address(),
               hex.c_str());
}

}  // namespace

std::string errno_text(int code) {
    // 134 and above have no description on Linux; glibc names a few anyway.
    const char* desc = code > 0 && code < 134 ? ::strerrordesc_np(code) : nullptr;
    // Codes out of range and gaps inside the table meet in this one fallback.
    if (desc == nullptr || *desc == '\0') {
        return "errno " + std::to_string(code);
    }
    std::string text(desc);
    // Two leading capitals count as an abbreviation, so "RFS specific error" stays while "No such
    // device" is lowered.
    const bool abbreviation = text.size() > 1 &&
                              std::isupper(static_cast<unsigned char>(text[0])) &&
                              std::isupper(static_cast<unsigned char>(text[1]));
    if (!abbreviation) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string device_path(int bus) {
    return "/dev/i2c-" + std::to_string(bus);
}

BusHandle::BusHandle(int fd, std::uint8_t address, int bus)
    : fd_(fd), address_(address), bus_(bus) {}

// Setting the source to -1 keeps its destructor from closing the descriptor that now belongs here.
BusHandle::BusHandle(BusHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(other.address_), bus_(other.bus_) {}

BusHandle& BusHandle::operator=(BusHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        address_ = other.address_;
        bus_ = other.bus_;
    }
    return *this;
}

BusHandle::~BusHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string BusHandle::path() const {
    return device_path(bus_);
}

// Address and bus stay set, so path() still works afterwards.
int BusHandle::release() {
    return std::exchange(fd_, -1);
}

std::expected<BusHandle, Error> open_bus(std::uint8_t address, int bus) {
    const std::string path = device_path(bus);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error("open", bus, errno));
    }
    BusHandle handle(fd, address, bus);  // Closes the device on every failure below.

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return std::unexpected(os_error("fcntl", bus, errno));
    }
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return std::unexpected(os_error("fcntl", bus, errno));
    }

    // The kernel takes the 7-bit address as the argument itself.
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        const int code = errno;
        // Bare errno text, without operation and path, unlike the other failures here;
        // i2c_test.cpp checks for exactly this form.
        return std::unexpected(Error{errno_text(code), code});
    }
    log::emitf(lg, Severity::Debug, "opened %s, slave 0x%02x", path.c_str(), address);
    // The handle is moved into the result, so the local one is left at -1 and closes nothing.
    return handle;
}

std::expected<void, Error> write(BusHandle& handle, std::span<const std::uint8_t> bytes) {
    debug_bytes("write", handle, bytes);
    // An empty span succeeds without any system call.
    while (!bytes.empty()) {
        const ssize_t n = ::write(handle.fd(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error("write", handle.bus(), errno));
        }
        // Zero progress would repeat this loop forever. No errno belongs to it, so the code is 0.
        if (n == 0) {
            return std::unexpected(Error{"write " + handle.path() + ": short write", 0});
        }
        // If one byte of a1 b2 c3 was taken, the next call sends b2 c3.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> read(BusHandle& handle, std::span<std::uint8_t> into) {
    ssize_t n = -1;
    do {
        n = ::read(handle.fd(), into.data(), into.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::unexpected(os_error("read", handle.bus(), errno));
    }
    // Zero bytes count as success only when none were asked for.
    if (n == 0 && !into.empty()) {
        return std::unexpected(Error{"EOF", 0});
    }
    if (static_cast<std::size_t>(n) < into.size()) {
        return std::unexpected(Error{"read " + handle.path() + ": short read", 0});
    }
    // Logged only now, because the buffer holds sensor data only after a full read.
    debug_bytes("read", handle, into);
    return {};
}

std::expected<void, Error> close(BusHandle& handle) {
    // Released first, so the destructor cannot close the same number again, even if close fails. A
    // handle that is already closed gives success.
    const int fd = handle.release();
    if (fd < 0) {
        return {};
    }
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) < 0) {
        return std::unexpected(os_error("close", handle.bus(), errno));
    }
    log::emitf(lg, Severity::Debug, "closed %s", handle.path().c_str());
    return {};
}

}  // namespace ui::i2c
