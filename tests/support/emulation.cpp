// Emulation settings of the tests, read once from the environment.
#include "emulation.h"

#include <cerrno>
#include <cstdlib>

namespace vesk_test {

std::uint32_t time_scale() {
    constexpr unsigned long MAX_SCALE = 1000;
    // The lambda runs at the first call only, under the guard the language puts on local statics,
    // so a later change of the variable has no effect.
    static const std::uint32_t scale = [] {
        const char* text = std::getenv("VESK_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return std::uint32_t{1};
        char* end = nullptr;
        // strtoul reports overflow through errno and leaves it alone on success, so an old value
        // would reject a good number.
        errno = 0;
        unsigned long value = std::strtoul(text, &end, 10);
        // "8" gives 8; "8x" and "1001" give 1.
        if (errno != 0 || *end != '\0' || value < 1 || value > MAX_SCALE) return std::uint32_t{1};
        return static_cast<std::uint32_t>(value);
    }();
    return scale;
}

std::chrono::milliseconds scaled_ms(std::uint32_t ms) {
    // Widened first, since 32 bits could overflow.
    return std::chrono::milliseconds(std::uint64_t{ms} * time_scale());
}

bool under_emulator() {
    const char* text = std::getenv("VESK_TEST_EMULATOR");
    return text != nullptr && *text != '\0';
}

std::string emulator_signal_note() {
    return under_emulator() ? "(qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped\n)?" : "";
}

}  // namespace vesk_test
