// Levelled logging on named channels, written to standard output.
//
// The registry is process-wide and exists before main() runs: channels are
// registered from static initialisers and changed later by their exact name.
// Each emitted message becomes one line, written with one write(2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace ui::log {

// Lower is more severe. A message is emitted when its severity is at or
// below its channel's threshold.
enum class Severity : std::uint8_t { Fatal = 0, Panic, Error, Warn, Notice, Info, Debug };

// Handle of a registered channel.
struct LogChannel {
    std::size_t index;
};

// Wall-clock time broken down in the local time zone, milliseconds truncated.
struct LocalTime {
    int year;
    int month;  // 1 to 12
    int day;
    int hour;  // 0 to 23
    int minute;
    int second;
    int millisecond;  // 0 to 999
};

[[nodiscard]] LocalTime local_time(const timespec& t);

// The whole line for one message, line feed included:
// 2026-12-21T08:00:00.123 [    main] \e[31mFATAL\e[0m  text\n
[[nodiscard]] std::string format_line(const LocalTime& time, std::string_view channel,
                                      Severity severity, std::string_view text);

// Registers a channel, or returns the one already registered under `name`.
// `name` must outlive the process (a string literal).
LogChannel register_channel(std::string_view name, Severity threshold);

// Fails when no channel of that name is registered.
[[nodiscard]] std::expected<void, std::string> set_threshold(std::string_view name,
                                                             Severity threshold);

[[nodiscard]] bool enabled(LogChannel channel, Severity severity);

// A Fatal message ends the process with status 1 right after its line is
// written, without any clean-up.
void emit(LogChannel channel, Severity severity, std::string_view text);
// printf-style, checked by the compiler against its arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style on purpose, format-checked.
void emitf(LogChannel channel, Severity severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void fatal(LogChannel channel, std::string_view text);

// Releases the registry. Writes nothing; later messages are dropped, though a
// Fatal one still ends the process.
void shutdown();

}  // namespace ui::log
