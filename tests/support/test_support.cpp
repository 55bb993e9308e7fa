// Helpers shared by the test programs.
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vesk_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesktest-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::uint32_t time_scale() {
    constexpr unsigned long MAX_SCALE = 1000;
    static const std::uint32_t scale = [] {
        const char* text = std::getenv("VESK_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return std::uint32_t{1};
        char* end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(text, &end, 10);
        if (errno != 0 || *end != '\0' || value < 1 || value > MAX_SCALE) return std::uint32_t{1};
        return static_cast<std::uint32_t>(value);
    }();
    return scale;
}

std::chrono::milliseconds scaled_ms(std::uint32_t ms) {
    return std::chrono::milliseconds(std::uint64_t{ms} * time_scale());
}

}  // namespace vesk_test
