// Command-line numbers for the bench tools.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ui::bench {

// The whole of `text` as a T, or a usage error and exit status 2.
template <class T>
T number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        (void)std::fprintf(stderr, "not a number: %.*s\n", static_cast<int>(text.size()),
                           text.data());
        std::exit(2);
    }
    return value;
}

}  // namespace ui::bench
