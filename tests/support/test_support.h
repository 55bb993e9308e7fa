// Helpers shared by the test programs: private temporary directories and
// captured ring-file lines.
#ifndef VESK_TEST_SUPPORT_H
#define VESK_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // An IPC URL for a socket file named `name` inside the directory.
    std::string ipc_url(const std::string& name) const { return "ipc://" + path_ + "/" + name; }

private:
    std::string path_;
};

// Factor on every wait and time bound of a test: VESK_TEST_TIME_SCALE from
// the environment (CTest sets it, larger under qemu-user), 1 when unset or
// not a whole number from 1 to 1000. Widens bounds only: what a test
// asserts stays the same.
std::uint32_t time_scale();

// `ms` milliseconds stretched by time_scale(), for waits and time-outs.
std::chrono::milliseconds scaled_ms(std::uint32_t ms);

}  // namespace vesk_test

#endif  // VESK_TEST_SUPPORT_H
