// What a daemon leaves on the file system: its IPC socket file is open to every user by design
// (0666) and nothing else is widened: not the socket's directory, not a file that a planted
// link at the socket's path points to, not the daemon's ring file (0200), whatever the umask.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "process_support.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

mode_t mode_of(const std::string& path, bool follow = false) {
    struct stat st = {};
    int rv = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    return rv == 0 ? st.st_mode : 0;
}

// Starts the echo daemon with a strict umask, as a daemon started by a careful init system is.
std::unique_ptr<vesk_test::EchoDaemon> start_with_umask(const std::string& url, mode_t mask) {
    mode_t old = umask(mask);
    auto daemon = std::make_unique<vesk_test::EchoDaemon>(url);
    umask(old);
    return daemon;
}

// Makes the daemon log one line (a request that does not decode), so that its ring exists.
void make_daemon_log(const std::string& url) {
    requester_socket* sock = vesk_test::lasting_requester(url);
    requester_msg request = {};
    requester_socket_msg_alloc_mem(3, &request);
    std::memcpy(request.body, "bad", 3);
    requester_msg reply = {};
    requester_socket_msg_send_sync(sock, &request, &reply,
                                   static_cast<std::int32_t>(vesk_test::scaled_ms(10000).count()));
    ASSERT_FALSE(reply.no_reply);
    requester_socket_msg_free(&reply);
}

TEST(FileModes, SocketIsOpenToAllAndTheDaemonsRingIsWriteOnlyWhateverTheUmask) {
    for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        vesk_test::TempDir dir;
        const mode_t dir_mode = mode_of(dir.path());
        std::string url = dir.ipc_url("daemon.ipc");
        auto daemon = start_with_umask(url, mask);
        mode_t sock_mode = mode_of(dir.path() + "/daemon.ipc");
        EXPECT_TRUE(S_ISSOCK(sock_mode));
        EXPECT_EQ(sock_mode & 07777, 0666u);
        EXPECT_EQ(mode_of(dir.path()), dir_mode) << "the socket's directory was changed";

        make_daemon_log(url);
        std::string ring = vesk_test::ring_file_of("vesk_echo_daemon", daemon->child().pid());
        ASSERT_TRUE(vesk_test::wait_for([&] { return mode_of(ring) != 0; }, vesk_test::scaled_ms(10000)));
        EXPECT_TRUE(S_ISREG(mode_of(ring)));
        EXPECT_EQ(mode_of(ring) & 07777, 0200u);
        EXPECT_TRUE(daemon->stop());
        std::remove(ring.c_str());  // this test's daemon's file: nobody else reads it
    }
}

TEST(FileModes, ALinkPlantedAtTheSocketPathWidensNothing) {
    vesk_test::TempDir dir;
    std::string victim = dir.path() + "/victim";
    {
        FILE* f = std::fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("precious", f);
        std::fclose(f);
    }
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::string path = dir.path() + "/daemon.ipc";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

    // The daemon either takes the path over with a socket of its own or fails to listen; in
    // neither case may the file behind the link change.
    try {
        vesk_test::EchoDaemon daemon("ipc://" + path);
        mode_t sock_mode = mode_of(path);
        EXPECT_TRUE(S_ISSOCK(sock_mode)) << std::oct << sock_mode;
        EXPECT_EQ(sock_mode & 07777, 0666u);
        EXPECT_TRUE(daemon.stop());
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Listening on"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mode_of(victim) & 07777, 0600u);
    EXPECT_EQ(vesk_test::file_content(victim), "precious");
}

}  // namespace
