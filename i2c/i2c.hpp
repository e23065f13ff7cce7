// The I2C bus through the kernel's i2c-dev character devices (/dev/i2c-N).
//
// Each write(2) on the device is one I2C write transaction to the selected
// slave address, ended with a stop; each read(2) is one read transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ui::i2c {

// What went wrong, with the operation and path in front:
// "write /dev/i2c-1: remote I/O error". `code` is the errno, 0 when none.
struct Error {
    std::string text;
    int code = 0;
};

// The C library's description of an errno, first letter lowered unless it
// starts with an abbreviation; "errno N" when there is none.
[[nodiscard]] std::string errno_text(int code);

[[nodiscard]] std::string device_path(int bus);

// One open bus device with its selected slave address. Move-only; closes
// the device when destroyed.
class BusHandle {
  public:
    BusHandle() = default;
    BusHandle(int fd, std::uint8_t address, int bus);
    BusHandle(BusHandle&& other) noexcept;
    BusHandle& operator=(BusHandle&& other) noexcept;
    BusHandle(const BusHandle&) = delete;
    BusHandle& operator=(const BusHandle&) = delete;
    ~BusHandle();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint8_t address() const { return address_; }
    [[nodiscard]] int bus() const { return bus_; }
    [[nodiscard]] std::string path() const;
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    // Gives up ownership of the descriptor.
    int release();

  private:
    int fd_ = -1;
    std::uint8_t address_ = 0;
    int bus_ = -1;
};

// Opens /dev/i2c-<bus> read-write in blocking mode and selects `address`.
[[nodiscard]] std::expected<BusHandle, Error> open_bus(std::uint8_t address, int bus);

// Puts all of `bytes` on the bus, continuing after a partial write.
[[nodiscard]] std::expected<void, Error> write(BusHandle& handle,
                                               std::span<const std::uint8_t> bytes);

// One read transaction of exactly `into.size()` bytes. No bytes is "EOF";
// fewer than asked is a short read.
[[nodiscard]] std::expected<void, Error> read(BusHandle& handle, std::span<std::uint8_t> into);

[[nodiscard]] std::expected<void, Error> close(BusHandle& handle);

}  // namespace ui::i2c
