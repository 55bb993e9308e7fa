// Helpers shared by the test programs: private temporary directories and
// captured ring-file lines.
#ifndef VESK_TEST_SUPPORT_H
#define VESK_TEST_SUPPORT_H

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

}  // namespace vesk_test

#endif  // VESK_TEST_SUPPORT_H
