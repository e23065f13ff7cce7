// GoogleTest entry for tests that talk to the emulated bus: makes sure the
// umockdev preload is in place before any test runs.
#include <gtest/gtest.h>

#include "emulated_sensor.hpp"

int main(int argc, char** argv) {
    ui::emulator::ensure_preloaded(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
