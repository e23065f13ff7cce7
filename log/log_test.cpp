/*
 * Checks the layout of log lines, the conversion to local time, the filtering by threshold and the
 * exit on Fatal. Layout tests pass a fixed time, so whole lines can be compared. Tests of real
 * output redirect descriptor 1 itself, because the logger calls write(2) on it and bypasses the C
 * and C++ streams. The registry is shared by all tests in the process, so those that depend on a
 * particular threshold use channel names of their own.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ui::log {
namespace {

constexpr LocalTime noon{2026, 12, 21, 8, 0, 0, 123};

TEST(FormatLine, LaysOutTimeChannelSeverityAndText) {
    EXPECT_EQ(
        format_line(noon, "main", Severity::Fatal, "open /dev/i2c-1: no such file or directory"),
        "2026-12-21T08:00:00.123 [    main] \x1b[31mFATAL\x1b[0m  "
        "open /dev/i2c-1: no such file or directory\n");
}

TEST(FormatLine, PadsEveryFieldWithZeros) {
    // Each field is narrower than its column: year 987 becomes 0987 and millisecond 7 becomes 007.
    const LocalTime early{987, 1, 2, 3, 4, 5, 7};
    EXPECT_EQ(format_line(early, "i2c", Severity::Debug, "x"),
              "0987-01-02T03:04:05.007 [     i2c] \x1b[37mDEBUG\x1b[0m  x\n");
}

// `styled` is the severity name together with the escape sequences expected around it.
struct SeverityCase {
    Severity severity;
    // cppcheck-suppress unusedStructMember ; read through GetParam()
    const char* styled;
};

// Lets GoogleTest print the styled name for a failing row instead of the bytes of the struct.
void PrintTo(const SeverityCase& c, std::ostream* os) {
    *os << c.styled;
}

class SeverityStyle : public testing::TestWithParam<SeverityCase> {};

TEST_P(SeverityStyle, UpperCaseNameInItsColour) {
    // Only the severity varies, so any difference in the line comes from the style table.
    const std::string line = format_line(noon, "main", GetParam().severity, "m");
    EXPECT_EQ(line,
              std::string("2026-12-21T08:00:00.123 [    main] ") + GetParam().styled + "  m\n");
}

// One row per enumerator; a new severity needs one here as well as in the table in log.cpp.
INSTANTIATE_TEST_SUITE_P(All, SeverityStyle,
                         testing::Values(SeverityCase{Severity::Fatal, "\x1b[31mFATAL\x1b[0m"},
                                         SeverityCase{Severity::Panic, "\x1b[31mPANIC\x1b[0m"},
                                         SeverityCase{Severity::Error, "\x1b[31mERROR\x1b[0m"},
                                         SeverityCase{Severity::Warn, "\x1b[33mWARN\x1b[0m"},
                                         SeverityCase{Severity::Notice, "\x1b[33mNOTICE\x1b[0m"},
                                         SeverityCase{Severity::Info, "\x1b[34mINFO\x1b[0m"},
                                         SeverityCase{Severity::Debug, "\x1b[37mDEBUG\x1b[0m"}));

TEST(FormatLine, RightAlignsChannelInEightBytesAndCutsLongerNames) {
    const struct {
        const char* name;
        const char* field;
    } cases[] = {
        {"", "[        ]"},          {"i2c", "[     i2c]"},
        {"bh1750", "[  bh1750]"},    {"eightchr", "[eightchr]"},
        {"ninechars", "[ninechar]"}, {"a-much-longer-name", "[a-much-l]"},
    };
    for (const auto& c : cases) {
        const std::string line = format_line(noon, c.name, Severity::Info, "t");
        // The time fills positions 0 to 22 and a space follows, so the bracketed field starts at
        // 24. It is always 10 wide: 8 for the name and 2 for the brackets.
        EXPECT_EQ(line.substr(24, 10), c.field) << c.name;
        EXPECT_EQ(line.substr(34, 1), " ") << c.name;
    }
}

TEST(FormatLine, AddsLineFeedEvenAfterTrailingOne) {
    // Position 45 is just past the name: 35 for time and channel with their spaces, 5 for the
    // colour sequence, 5 for "ERROR". The text's own line feed is kept and another is added.
    EXPECT_EQ(format_line(noon, "main", Severity::Error, "two\n").substr(45), "\x1b[0m  two\n\n");
    EXPECT_EQ(format_line(noon, "main", Severity::Error, "").substr(45), "\x1b[0m  \n");
}

TEST(FormatLine, KeepsLongTextWhole) {
    const std::string text(5000, 'x');
    const std::string line = format_line(noon, "main", Severity::Error, text);
    // The head is 51 characters: the 45 before the colour reset, 4 for the reset and 2 spaces. The
    // last 1 is the line feed. The text is far longer than the buffer for the head, which it must
    // not pass through.
    EXPECT_EQ(line.size(), 51 + text.size() + 1);
    EXPECT_EQ(line.substr(51, text.size()), text);
}

// The time zone belongs to the whole process, so it is cleared after each test to keep it from
// leaking into later ones.
class LocalTimeIn : public testing::Test {
  protected:
    // tzset is called explicitly because localtime_r is not required to look at TZ again by
    // itself.
    static void use_zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(LocalTimeIn, UtcTruncatesMilliseconds) {
    use_zone("UTC0");
    // 2026-12-21T08:00:00Z
    const LocalTime t = local_time({1797840000, 999'999'999});
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 21);
    EXPECT_EQ(t.hour, 8);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(t.second, 0);
    // 999'999'999 ns is just short of 1000 ms; rounding would give 1000, outside the field's
    // range.
    EXPECT_EQ(t.millisecond, 999);
    EXPECT_EQ(local_time({1797840000, 1'999'999}).millisecond, 1);
}

TEST_F(LocalTimeIn, FollowsTheZoneAcrossMidnight) {
    // POSIX zone strings count westward, so -5:30 means five and a half hours ahead of UTC. 19:30
    // plus 5:30 is 01:00 on the next day.
    use_zone("XST-5:30");
    const LocalTime t = local_time({1797881400, 0});  // 2026-12-21T19:30:00Z
    EXPECT_EQ(t.day, 22);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 0);
    EXPECT_EQ(format_line(t, "main", Severity::Info, "x").substr(0, 23), "2026-12-22T01:00:00.000");
}

// Runs `body` with standard output sent to a file and returns what it wrote.
template <class F>
std::string captured_stdout(F body) {
    // A writable array, since mkstemp replaces the X characters with the name it chose.
    char path[] = "/tmp/log_test.XXXXXX";
    const int file = ::mkstemp(path);
    // Keeps the real standard output open under another number, to be put back once `body` is
    // done.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    // Read back through the path, so the file may only be unlinked afterwards.
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    ::unlink(path);
    return all.str();
}

TEST(Registry, EmitsAtOrBelowTheThresholdOnly) {
    const LogChannel ch = register_channel("gate", Severity::Warn);
    // The threshold Warn lets Warn and Error through and stops Info and Debug. Both emit and emitf
    // are tried on each side of it.
    const std::string out = captured_stdout([&] {
        emit(ch, Severity::Info, "dropped");
        emit(ch, Severity::Warn, "kept warn");
        emitf(ch, Severity::Error, "kept %s %d", "error", 2);
        emitf(ch, Severity::Debug, "dropped %d", 3);
    });
    EXPECT_NE(out.find("[    gate] \x1b[33mWARN\x1b[0m  kept warn\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[    gate] \x1b[31mERROR\x1b[0m  kept error 2\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    // Counting line feeds catches extra output that the searches above would miss.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(Registry, ThresholdChangesByExactName) {
    const LogChannel ch = register_channel("named", Severity::Debug);
    EXPECT_TRUE(enabled(ch, Severity::Debug));
    // The handle was taken before the change, yet sees it, because it refers to the registry entry
    // and holds no threshold itself.
    ASSERT_TRUE(set_threshold("named", Severity::Error).has_value());
    EXPECT_FALSE(enabled(ch, Severity::Warn));
    EXPECT_TRUE(enabled(ch, Severity::Error));
    EXPECT_TRUE(enabled(ch, Severity::Fatal));
    EXPECT_EQ(captured_stdout([&] { emit(ch, Severity::Debug, "quiet"); }), "");
}

TEST(Registry, UnregisteredNameIsAnError) {
    // Makes sure "main" exists, so that "Main" and "mai" are near misses: names must match in case
    // and in full length.
    register_channel("main", Severity::Error);
    const auto result = set_threshold("Main", Severity::Debug);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no log channel named \"Main\"");
    EXPECT_FALSE(set_threshold("mai", Severity::Debug).has_value());
}

TEST(Registry, SameNameGivesTheSameChannel) {
    const LogChannel a = register_channel("twice", Severity::Info);
    const LogChannel b = register_channel("twice", Severity::Debug);
    EXPECT_EQ(a.index, b.index);
    // The second registration asked for Debug, but the channel keeps the Info it was created with.
    EXPECT_FALSE(enabled(b, Severity::Debug));
}

TEST(RegistryDeathTest, FatalWritesOneLineAndExitsWithOne) {
    const std::string path = testing::TempDir() + "fatal_out";
    // The statement runs in a child process, so neither the exit nor the redirected output touches
    // the test program. The file carries the child's line back, and the empty pattern accepts
    // anything on standard error.
    EXPECT_EXIT(
        {
            const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, STDOUT_FILENO);
            fatal(register_channel("main", Severity::Error), "the end");
        },
        testing::ExitedWithCode(1), "");
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string out = all.str();
    // 51 characters of head, 7 of text and the line feed.
    ASSERT_EQ(out.size(), 59U) << out;
    // The first 23 characters are the current time, which cannot be predicted.
    EXPECT_EQ(out.substr(23), " [    main] \x1b[31mFATAL\x1b[0m  the end\n");
}

TEST(RegistryDeathTest, ShutDownWritesNothingButFatalStillExits) {
    const std::string path = testing::TempDir() + "shutdown_out";
    // The channel is registered before shutdown, so its handle is stale when used. Both messages
    // are dropped, and status 1 shows that fatal still ended the child.
    EXPECT_EXIT(
        {
            const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, STDOUT_FILENO);
            const LogChannel ch = register_channel("main", Severity::Error);
            shutdown();
            emit(ch, Severity::Error, "after shutdown");
            fatal(ch, "after shutdown");
        },
        testing::ExitedWithCode(1), "");
    std::ifstream in(path);
    // End of file at the first character means nothing was written.
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
}

}  // namespace
}  // namespace ui::log
