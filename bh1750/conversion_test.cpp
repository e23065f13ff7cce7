/*
 * Checks the driver's arithmetic and its sleep without any sensor, real or emulated.
 */
#include <gtest/gtest.h>
#include <sys/time.h>
#include <ctime>

#include <csignal>
#include <cstdint>

#include "bh1750/bh1750.hpp"

namespace ui::bh1750 {
namespace {

constexpr std::int64_t ms = 1'000'000;

std::int64_t monotonic_ns() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (std::int64_t{t.tv_sec} * 1'000'000'000) + t.tv_nsec;
}

// Small counts pin the rounding, such as 5 * 5 / 6 = 4.17, which gives 4. The largest ones need a
// product wider than 16 bits.
TEST(CountToLux, DividesByOnePointTwoRoundingDown) {
    const struct {
        std::uint16_t raw;
        std::uint16_t lux;
    } cases[] = {{0, 0},         {1, 0},         {5, 4},         {6, 5},
                 {12, 10},       {1000, 833},    {33680, 28066}, {0x0100, 213},
                 {54612, 45510}, {65534, 54611}, {65535, 54612}};
    for (const auto& c : cases) {
        EXPECT_EQ(count_to_lux(c.raw), c.lux) << c.raw;
    }
}

// With factor 254 the product is 30,480,000,000, beyond 32 bits, so the multiplication has to be
// done in 64.
TEST(ConversionPause, ScalesWithTheSensitivityFactor) {
    EXPECT_EQ(conversion_pause_ns(one_time_h_pause_ns, 69), 120'000'000);
    EXPECT_EQ(conversion_pause_ns(one_time_h_pause_ns, 138), 240'000'000);
    EXPECT_EQ(conversion_pause_ns(one_time_h_pause_ns, 31), 53'913'043);    // Truncated.
    EXPECT_EQ(conversion_pause_ns(one_time_h_pause_ns, 254), 441'739'130);  // No overflow.
    EXPECT_EQ(SensorState{}.factor, 69);
}

extern "C" void ignore_signal(int /*signal*/) {}

// The alarm interrupts the 100 ms sleep again and again; a sleep that did not resume would return
// after about 10 ms.
TEST(SleepNs, ResumesForTheRestAfterASignal) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // No SA_RESTART: the sleep sees EINTR.
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    itimerval timer{{0, 10'000}, {0, 10'000}};  // Every 10 ms.
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const std::int64_t start = monotonic_ns();
    sleep_ns(100 * ms);
    const std::int64_t slept = monotonic_ns() - start;

    // A zero timer disarms the alarm. This has to come before the old handler returns, since
    // SIGALRM ends the process by default.
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, 100 * ms);
    EXPECT_LT(slept, 2'000 * ms);
}

}  // namespace
}  // namespace ui::bh1750
