/*
 * Filters messages by channel and severity, lays each one out as a coloured line and writes it to
 * standard output. emitf formats its arguments and passes the text to emit, which checks the
 * threshold, takes the time, and sends the result of format_line to write_out. Channels live in
 * one shared fixed-size registry, and a LogChannel is just an index into it. Entries are only
 * appended until shutdown empties the whole table.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ui::log {
namespace {

struct Entry {
    std::string_view name;
    Severity threshold;
};

// Fixed-size, constant-initialised: ready before any static initialiser runs.
struct Registry {
    std::array<Entry, 16> entries{};
    std::size_t count = 0;
};

// constinit turns any initialiser that would need to run at start-up into a compile error.
constinit Registry registry;

struct Style {
    std::string_view name;
    int colour;
};

// Indexed by the numeric value of Severity, so the rows must keep the order of that enum. The
// colours are ANSI foreground codes.
constexpr std::array<Style, 7> styles{{
    {"FATAL", 31},
    {"PANIC", 31},
    {"ERROR", 31},
    {"WARN", 33},
    {"NOTICE", 33},
    {"INFO", 34},
    {"DEBUG", 37},
}};

Style style(Severity severity) {
    // A value outside the enum gets the DEBUG style instead of reading past the table.
    const auto i = static_cast<std::size_t>(severity);
    return i < styles.size() ? styles[i] : styles.back();
}

// The console sink: standard output, threshold Debug.
void write_out(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is treated like an error, as repeating it might never end.
        if (n <= 0) {
            return;  // Nowhere left to report it.
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

LocalTime local_time(const timespec& t) {
    tm parts{};
    if (::localtime_r(&t.tv_sec, &parts) == nullptr) {
        (void)::gmtime_r(&t.tv_sec, &parts);
    }
    // tm counts years from 1900 and months from 0.
    return {parts.tm_year + 1900,
            parts.tm_mon + 1,
            parts.tm_mday,
            parts.tm_hour,
            parts.tm_min,
            parts.tm_sec,
            static_cast<int>(t.tv_nsec / 1'000'000)};
}

std::string format_line(const LocalTime& time, std::string_view channel, Severity severity,
                        std::string_view text) {
    const Style s = style(severity);
    // The width in the format below only pads, so longer names are cut here.
    if (channel.size() > 8) {
        channel = channel.substr(0, 8);
    }
    // Holds only the part before the text, so long messages are never cut by this buffer.
    std::array<char, 96> head{};
    const int n =
        std::snprintf(head.data(), head.size(),
                      "%04d-%02d-%02dT%02d:%02d:%02d.%03d [%8.*s] \x1b[%dm%.*s\x1b[0m  ", time.year,
                      time.month, time.day, time.hour, time.minute, time.second, time.millisecond,
                      static_cast<int>(channel.size()), channel.data(), s.colour,
                      static_cast<int>(s.name.size()), s.name.data());
    std::string line;
    if (n > 0) {
        line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
        // snprintf returns the length it wanted, which can exceed what the buffer holds.
        line.append(head.data(), std::min(static_cast<std::size_t>(n), head.size() - 1));
    }
    line.append(text);
    line.push_back('\n');
    return line;
}

LogChannel register_channel(std::string_view name, Severity threshold) {
    // For a known name the threshold passed in is ignored and the current one stays.
    for (std::size_t i = 0; i < registry.count; ++i) {
        if (registry.entries[i].name == name) {
            return {i};
        }
    }
    if (registry.count == registry.entries.size()) {
        std::abort();  // More channels than layers: a programming error.
    }
    registry.entries[registry.count] = {name, threshold};
    return {registry.count++};
}

std::expected<void, std::string> set_threshold(std::string_view name, Severity threshold) {
    for (std::size_t i = 0; i < registry.count; ++i) {
        if (registry.entries[i].name == name) {
            registry.entries[i].threshold = threshold;
            return {};
        }
    }
    return std::unexpected("no log channel named \"" + std::string(name) + "\"");
}

bool enabled(LogChannel channel, Severity severity) {
    // The index test comes first: it guards the array access and, with a count of 0 after
    // shutdown, rejects every handle.
    return channel.index < registry.count && severity <= registry.entries[channel.index].threshold;
}

void emit(LogChannel channel, Severity severity, std::string_view text) {
    if (enabled(channel, severity)) {
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        write_out(
            format_line(local_time(now), registry.entries[channel.index].name, severity, text));
    }
    // Outside the threshold test, so a dropped Fatal message ends the process too.
    if (severity == Severity::Fatal) {
        ::_exit(1);
    }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style on purpose, format-checked.
void emitf(LogChannel channel, Severity severity, const char* format, ...) {
    if (!enabled(channel, severity)) {
        emit(channel, severity, {});  // Dropped; a Fatal one still ends the process.
        return;
    }
    std::array<char, 256> small{};
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The first vsnprintf uses up `args`; a second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small.data(), small.size(), format, args);
    va_end(args);
    std::string text;
    // If formatting fails, the raw format string is logged rather than nothing.
    if (n < 0) {
        text = format;
    } else if (static_cast<std::size_t>(n) < small.size()) {
        text.assign(small.data(), static_cast<std::size_t>(n));
    } else {
        // Up to 255 characters fit the small buffer. A length of 300 takes 301 here for the
        // terminator, then goes back to 300.
        text.resize(static_cast<std::size_t>(n) + 1);
        (void)std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    emit(channel, severity, text);
}

void fatal(LogChannel channel, std::string_view text) {
    // emit does not return for Fatal but is not declared so; the exit below keeps the noreturn
    // promise.
    emit(channel, Severity::Fatal, text);
    ::_exit(1);
}

void shutdown() {
    // Indices start from 0 again, so handles from before must not be mixed with channels
    // registered later.
    registry = Registry{};
}

}  // namespace ui::log
