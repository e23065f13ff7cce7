/*
 * Checks errno_text and device_path, the two string builders that the bus error messages are made
 * from, against fixed expectations.
 */
#include <gtest/gtest.h>

#include "i2c/i2c.hpp"

namespace ui::i2c {
namespace {

TEST(ErrnoText, LowersTheFirstLetterOfTheDescription) {
    // 133 and 134 sit on either side of the upper bound in errno_text, while 0 and -5 fall below
    // the lower one.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {2, "no such file or directory"},
        {5, "input/output error"},
        {6, "no such device or address"},
        {11, "resource temporarily unavailable"},
        {13, "permission denied"},
        {16, "device or resource busy"},
        {110, "connection timed out"},
        {121, "remote I/O error"},
        {73, "RFS specific error"},  // A leading abbreviation keeps its capitals.
        {133, "memory page has hardware error"},
        {41, "errno 41"},  // No description: a gap in the table.
        {58, "errno 58"},
        {134, "errno 134"},
        {4096, "errno 4096"},
        {0, "errno 0"},
        {-5, "errno -5"},
    };
    for (const auto& c : cases) {
        // Streaming the code shows which row failed.
        EXPECT_EQ(errno_text(c.code), c.text) << c.code;
    }
}

// The number is written without padding, so bus 12 takes two digits.
TEST(DevicePath, NamesTheBusNumber) {
    EXPECT_EQ(device_path(1), "/dev/i2c-1");
    EXPECT_EQ(device_path(0), "/dev/i2c-0");
    EXPECT_EQ(device_path(12), "/dev/i2c-12");
}

}  // namespace
}  // namespace ui::i2c
