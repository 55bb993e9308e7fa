// Peers that misbehave on the daemon's socket, which every local user can reach: raw
// connections that close at once, never finish the handshake, send other bytes, claim a
// frame longer than the bound, stay silent, or send requests and never read the replies,
// and a second daemon started on the live endpoint. While each lasts, or after it, a
// well-behaved client is answered, and the idle daemon uses no CPU. Each case runs over IPC
// and over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_ring.h"
#include "process_support.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk_test::scaled_ms;

// The SP handshake of a REQ (protocol 0x30) peer, and a REP peer's answer.
constexpr std::array<std::uint8_t, 8> REQ_HEADER = {0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};
constexpr std::size_t HEADER_LEN = REQ_HEADER.size();
constexpr std::uint8_t IPC_MSG_TYPE = 0x01;
constexpr std::uint32_t REQUEST_ID_FLAG = 0x80000000u;

enum class Transport { kIpc, kTcp };

struct Endpoint {
    Transport transport;
    std::string url;
    std::string ipc_path;  // kIpc
    std::uint16_t port;    // kTcp
};

// A TCP port that nothing listens on now (the kernel's choice for port 0).
std::uint16_t unused_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    close(fd);
    return ntohs(addr.sin_port);
}

// One raw connection to the daemon, closed when the object goes.
class RawPeer {
public:
    RawPeer(const Endpoint& e, int rcvbuf = 0) : transport_(e.transport) {
        if (e.transport == Transport::kIpc) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, e.ipc_path.c_str(), sizeof addr.sun_path - 1);
            connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        } else {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A small window fills with few unread replies.
            if (rcvbuf != 0) (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(e.port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send_bytes(const std::uint8_t* data, std::size_t len) {
        while (len > 0) {
            ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_bytes(const Bytes& b) { return send_bytes(b.data(), b.size()); }

    // Sends our half of the handshake and reads the daemon's.
    bool handshake() {
        if (!send_bytes(REQ_HEADER.data(), HEADER_LEN)) return false;
        std::uint8_t answer[HEADER_LEN];
        std::size_t got = 0;
        while (got < HEADER_LEN) {
            if (!readable(scaled_ms(5000))) return false;
            ssize_t n = recv(fd_, answer + got, HEADER_LEN - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return answer[1] == 'S' && answer[2] == 'P' && answer[5] == 0x31;  // REP, 0x31
    }

    // The frame that carries `payload` on this transport.
    Bytes frame(const Bytes& payload, std::uint64_t claimed_len) const {
        Bytes f;
        if (transport_ == Transport::kIpc) f.push_back(IPC_MSG_TYPE);
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<std::uint8_t>(claimed_len >> shift));
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    Bytes frame(const Bytes& payload) const { return frame(payload, payload.size()); }

    // True once the daemon has closed the connection (what it sent before is read and dropped).
    bool closed_by_daemon(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::uint8_t sink[4096];
        while (std::chrono::steady_clock::now() < until) {
            if (!readable(std::chrono::milliseconds(50))) continue;
            ssize_t n = recv(fd_, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        return false;
    }

private:
    bool readable(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    Transport transport_;
    int fd_ = -1;
    bool connected_ = false;
};

// A request as a REQ peer frames it: request id, then the encoded record.
Bytes request_payload(msg_request request, std::uint32_t id) {
    Bytes body(msg_calc_encoded_request_len(&request));
    msg_encode_request(&request, static_cast<std::uint32_t>(body.size()), body.data());
    id |= REQUEST_ID_FLAG;
    Bytes payload(4 + body.size());
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), payload.begin() + 4);
    return payload;
}

// A sign request, whose blob the echo daemon sends back, so that few unread replies fill the
// socket buffers.
Bytes sign_payload(std::uint32_t id) {
    static Bytes signee(16 * 1024, 0xa5);
    msg_request request{};
    request.type = MSG_TYPE_SIGN;
    request.msg.sign.signee = {nullptr, static_cast<std::uint32_t>(signee.size()), signee.data()};
    return request_payload(request, id);
}

Bytes keepalive_payload(std::uint32_t id) {
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    return request_payload(request, id);
}

// CPU seconds that process `pid` has used so far (user and system, from /proc).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)  // utime and stime are fields 14 and 15
        if (i >= 14) ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class HostilePeer : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        endpoint_.transport = GetParam();
        if (GetParam() == Transport::kIpc) {
            endpoint_.ipc_path = dir_.path() + "/daemon.ipc";
            endpoint_.url = "ipc://" + endpoint_.ipc_path;
        } else {
            endpoint_.port = unused_tcp_port();
            endpoint_.url = "tcp://127.0.0.1:" + std::to_string(endpoint_.port);
        }
        daemon_ = std::make_unique<vesk_test::EchoDaemon>(endpoint_.url);
    }

    // A well-behaved client of its own, on a fresh connection, gets its keepalive answered.
    void expect_answered() {
        requester_socket* client = vesk_test::lasting_requester(endpoint_.url);
        msg_request request{};
        request.type = MSG_TYPE_KEEPALIVE;
        msg_reply* reply = nullptr;
        vesk_return r = msg_send_request_timed(client, &request, &reply,
                                               static_cast<std::int32_t>(scaled_ms(10000).count()));
        EXPECT_EQ(r.result, SUCCESS) << "a well-behaved client was not answered";
        std::free(reply);
    }

    // An idle daemon sleeps: a listener or poller that spins shows up as CPU time.
    void expect_idle() {
        const pid_t pid = daemon_->child().pid();
        const auto window = scaled_ms(2000);
        const double before = cpu_seconds(pid);
        std::this_thread::sleep_for(window);
        const double used = cpu_seconds(pid) - before;
        EXPECT_LT(used, 0.25 * std::chrono::duration<double>(window).count())
            << "the idle daemon used " << used << " s of CPU";
    }

    vesk_test::TempDir dir_;
    Endpoint endpoint_{};
    std::unique_ptr<vesk_test::EchoDaemon> daemon_;
};

TEST_P(HostilePeer, ConnectionsClosedDuringTheHandshakeLeaveTheListenerAccepting) {
    for (int i = 0; i < 3; ++i) {
        RawPeer at_once(endpoint_);
        ASSERT_TRUE(at_once.connected());
    }
    {
        RawPeer half_header(endpoint_);
        ASSERT_TRUE(half_header.send_bytes(REQ_HEADER.data(), HEADER_LEN / 2));
    }
    expect_answered();
    expect_idle();
    expect_answered();
}

TEST_P(HostilePeer, SilentConnectionsDoNotKeepOthersOut) {
    RawPeer no_header(endpoint_);
    RawPeer after_handshake(endpoint_);
    ASSERT_TRUE(no_header.connected());
    ASSERT_TRUE(after_handshake.handshake());
    expect_answered();
    expect_idle();
    expect_answered();
}

TEST_P(HostilePeer, BytesThatAreNotTheHeaderAreRefused) {
    RawPeer http(endpoint_);
    const std::string text = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(http.send_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(http.closed_by_daemon(scaled_ms(10000)));
    expect_answered();
}

TEST_P(HostilePeer, AFrameLongerThanTheBoundClosesItsConnectionUnread) {
    constexpr std::uint64_t CLAIMED = 64ull * 1024 * 1024;
    constexpr std::size_t OFFERED = 8u * 1024 * 1024;
    static_assert(CLAIMED > VESK_MSG_SIZE_MAX);
    RawPeer peer(endpoint_);
    ASSERT_TRUE(peer.handshake());
    Bytes start = peer.frame({}, CLAIMED);
    ASSERT_TRUE(peer.send_bytes(start));
    // The daemon stops reading at the length: the rest cannot all go through.
    Bytes chunk(64 * 1024, 0x5a);
    std::size_t sent = 0;
    while (sent < OFFERED && peer.send_bytes(chunk)) sent += chunk.size();
    EXPECT_LT(sent, OFFERED) << "the daemon read on past the bound";
    EXPECT_TRUE(peer.closed_by_daemon(scaled_ms(10000)));
    expect_answered();
}

// Even root's connection: one that pipelines requests and never reads is closed once it has
// more in progress than a requester socket could have.
TEST_P(HostilePeer, APeerThatNeverReadsItsRepliesIsCutOff) {
    RawPeer greedy(endpoint_, 4096);
    ASSERT_TRUE(greedy.handshake());
    // Requests until the daemon stops taking them or the connection is closed.
    timeval send_limit{static_cast<time_t>(scaled_ms(2000).count() / 1000), 0};
    ASSERT_EQ(setsockopt(greedy.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit), 0);
    std::uint32_t sent = 0;
    while (sent < 100000 && greedy.send_bytes(greedy.frame(sign_payload(sent)))) ++sent;
    ASSERT_GT(sent, 16u);
    expect_answered();
    EXPECT_TRUE(greedy.closed_by_daemon(scaled_ms(10000)));
    EXPECT_TRUE(daemon_->child().wait_output(
        "A peer sent more requests than it may have in progress; its connection is closed (1 times for uid ",
        1, scaled_ms(5000)))
        << daemon_->child().output();
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Transports, HostilePeer, ::testing::Values(Transport::kIpc, Transport::kTcp),
                         [](const auto& info) { return info.param == Transport::kIpc ? "Ipc" : "Tcp"; });

// --- Peers of another user: the daemon's bounds hold for every peer but root. ---

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A process forked to run `body` as `user`; killed and reaped when the object goes. The body runs
// no NNG (the parent's NNG threads are not in the child) and ends in _exit or exec.
class ForkedAs {
public:
    ForkedAs(const passwd& user, const std::function<void()>& body) {
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
                _exit(125);
            body();
            _exit(0);
        }
    }
    ~ForkedAs() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    ForkedAs(const ForkedAs&) = delete;
    ForkedAs& operator=(const ForkedAs&) = delete;
    pid_t pid() const { return pid_; }
    // The wait status once the process has ended within `limit`; -1 when it still runs.
    int wait_status(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Every test here runs the daemon as root and a peer as nobody, in a directory nobody can enter.
class OtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
        const passwd* user = getpwnam("nobody");
        if (user == nullptr) GTEST_SKIP() << "no user nobody on this machine";
        nobody_ = *user;
        ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));  // nobody reaches the world-writable socket
        endpoint_.transport = Transport::kIpc;
        endpoint_.ipc_path = dir_.path() + "/daemon.ipc";
        endpoint_.url = "ipc://" + endpoint_.ipc_path;
    }

    vesk_test::TempDir dir_;
    Endpoint endpoint_{};
    passwd nobody_{};
};

// Connections that each pipeline PIPELINE requests, never read a reply and stay open; each one
// that the daemon cuts off is replaced by a new one. Runs until killed.
[[noreturn]] void flood_without_reading(const Endpoint& endpoint, const std::vector<Bytes>& frames,
                                        std::size_t connections) {
    constexpr std::size_t PIPELINE = 600;
    struct Connection {
        std::unique_ptr<RawPeer> peer;
        std::size_t sent = 0;    // whole requests
        std::size_t offset = 0;  // into the one being sent
    };
    std::vector<Connection> conns(connections);
    for (;;) {
        for (std::size_t i = 0; i < connections; ++i) {
            Connection& c = conns[i];
            if (c.peer == nullptr) {
                c = Connection{std::make_unique<RawPeer>(endpoint)};
                if (!c.peer->handshake()) {
                    c.peer.reset();
                    continue;
                }
            }
            pollfd p{c.peer->fd(), POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                c.peer.reset();  // cut off: reconnect
                continue;
            }
            while (c.sent < PIPELINE) {
                const Bytes& f = frames[(i + c.sent) % frames.size()];
                ssize_t n =
                    send(c.peer->fd(), f.data() + c.offset, f.size() - c.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (n <= 0) {
                    c.peer.reset();
                    break;
                }
                c.offset += static_cast<std::size_t>(n);
                if (c.offset == f.size()) {
                    c.offset = 0;
                    ++c.sent;
                }
            }
        }
        usleep(1000);
    }
}

std::chrono::duration<double, std::milli> percentile(std::vector<std::chrono::duration<double, std::milli>> v,
                                                     double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Never-reading connections of nobody, pipelining keepalives and 16 KiB sign requests and
// reconnecting whenever they are cut off, leave root's keepalive round trips short: nobody's
// requests wait on nobody's own connections, never in the slots that serve root.
TEST_F(OtherUser, NeverReadingPeersOfOneUserLeaveRootsKeepalivesPrompt) {
    constexpr int ROUNDS = 500;
    constexpr std::size_t CONNECTIONS = 12;
    vesk_test::EchoDaemon daemon(endpoint_.url);
    requester_socket* root = vesk_test::lasting_requester(endpoint_.url);
    // Root's keepalive round trips, one after the other; false when one was not answered.
    using Millis = std::chrono::duration<double, std::milli>;
    auto measure = [&](std::vector<Millis>& round_trips) {
        for (int i = 0; i < ROUNDS; ++i) {
            msg_request request{};
            request.type = MSG_TYPE_KEEPALIVE;
            msg_reply* reply = nullptr;
            const auto sent = std::chrono::steady_clock::now();
            vesk_return r = msg_send_request_timed(root, &request, &reply,
                                                   static_cast<std::int32_t>(scaled_ms(10000).count()));
            round_trips.push_back(std::chrono::steady_clock::now() - sent);
            std::free(reply);
            if (r.result != SUCCESS) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    std::vector<Millis> quiet;
    ASSERT_TRUE(measure(quiet));

    std::vector<Bytes> frames;
    {
        RawPeer framer(endpoint_);
        for (std::uint32_t id = 0; id < 8; ++id) frames.push_back(framer.frame(keepalive_payload(id)));
        frames.push_back(framer.frame(sign_payload(9)));
    }
    std::vector<std::unique_ptr<ForkedAs>> flooders;
    for (int i = 0; i < 3; ++i)
        flooders.push_back(std::make_unique<ForkedAs>(
            nobody_, [&] { flood_without_reading(endpoint_, frames, CONNECTIONS); }));
    // The flood is on: nobody's connections have filled their socket buffers.
    std::this_thread::sleep_for(scaled_ms(1000));
    std::vector<Millis> flooded;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(measure(flooded)) << "root's keepalive " << flooded.size() << " was not answered";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    flooders.clear();
    std::printf(
        "root keepalive, quiet: p50 %.3f ms, p99 %.3f ms; under the flood: p50 %.3f ms, p99 %.3f ms, "
        "max %.3f ms (%d rounds each)\n",
        percentile(quiet, 0.50).count(), percentile(quiet, 0.99).count(), percentile(flooded, 0.50).count(),
        percentile(flooded, 0.99).count(), percentile(flooded, 1.0).count(), ROUNDS);
    // Far below a watchdog's period; the figures themselves are the benchmark's.
    EXPECT_LT(percentile(flooded, 0.99), scaled_ms(250));

    // One line per kind of refusal and interval, however many connections were cut off.
    const std::string output = daemon.child().output();
    const std::string uid = "uid " + std::to_string(nobody_.pw_uid) + " since";
    const auto intervals = static_cast<std::size_t>(seconds / 10.0) + 2;
    EXPECT_GE(count_of(output, uid), 1u) << output;
    EXPECT_LE(count_of(output, uid), 3 * intervals) << output;
}

// nobody's 16 requests at once get at most 8 of the 16 handler slots; root's request meanwhile
// reaches a handler at once, and nobody's other 8 run once slots come back, each once.
TEST_F(OtherUser, OneUserHoldsAtMostItsShareOfTheHandlersWhileRootIsServed) {
    const auto handler_time = scaled_ms(2000);
    vesk_test::EchoDaemon daemon(
        endpoint_.url, {"--async", "--delay-ms", std::to_string(handler_time.count()), "--announce"});
    const std::string client = vesk_test::program_for_others(vesk_test::helper_program("vesk_load_client"));
    const std::string url = endpoint_.url;
    ForkedAs load(nobody_, [&] {
        execl(client.c_str(), client.c_str(), url.c_str(), "5", "16", "0", "16", static_cast<char*>(nullptr));
    });
    ASSERT_TRUE(daemon.child().wait_output("request\n", REPLIER_CONTEXT_COUNT / 2, scaled_ms(10000)));
    // Absence can only be sampled: a fair while later nobody still has no more.
    std::this_thread::sleep_for(scaled_ms(300));
    EXPECT_EQ(count_of(daemon.child().output(), "request\n"), std::size_t{REPLIER_CONTEXT_COUNT / 2});

    requester_socket* root = vesk_test::lasting_requester(url);
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    const auto sent = std::chrono::steady_clock::now();
    vesk_return r =
        msg_send_request_timed(root, &request, &reply, static_cast<std::int32_t>(scaled_ms(20000).count()));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.result, SUCCESS);
    std::free(reply);
    // One handler's time, not two: root did not wait for a slot of nobody's.
    EXPECT_LT(took, handler_time * 3 / 2);

    const int status = load.wait_status(scaled_ms(20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "nobody's requests were not all answered once";
    EXPECT_EQ(count_of(daemon.child().output(), "request\n"), std::size_t{REPLIER_CONTEXT_COUNT + 1});
}

// A client stopped while its 512 KiB replies are due takes them all when it goes on: each of
// its requests reached the handler once.
TEST(StoppedClient, EveryRequestRunsOnceAndIsAnsweredWhenTheClientGoesOn) {
    constexpr int REQUESTS = 8;
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url, {"--delay-ms", "300", "--announce"});
    vesk_test::Child client({vesk_test::helper_program("vesk_load_client"), url, "3",
                             std::to_string(REQUESTS), "0", std::to_string(REQUESTS), "0",
                             std::to_string(512 * 1024)});
    ASSERT_TRUE(daemon.child().wait_output("request\n", REQUESTS, scaled_ms(10000)));
    client.signal(SIGSTOP);
    // Not scaled: however slow the build, the stop stays shorter than the replies may wait.
    constexpr std::chrono::milliseconds STOP{3000};
    static_assert(STOP.count() * 2 < REPLIER_REPLY_TIMEOUT_MS);
    std::this_thread::sleep_for(STOP);
    client.signal(SIGCONT);
    ASSERT_TRUE(client.wait_exit(scaled_ms(20000)));
    EXPECT_TRUE(client.exited_ok()) << client.output();
    EXPECT_NE(client.output().find("answered 8 mismatched 0 failed 0"), std::string::npos) << client.output();
    EXPECT_EQ(count_of(daemon.child().output(), "request\n"), std::size_t{REQUESTS})
        << daemon.child().output();
}

TEST(HostileDaemon, ASecondDaemonOnTheLiveEndpointEndsAndTheFirstServesOn) {
    vesk_test::TempDir dir;
    const std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon first(url);
    vesk_test::Child second({vesk_test::helper_program("vesk_echo_daemon"), url});
    ASSERT_TRUE(second.wait_exit(scaled_ms(10000)));
    EXPECT_NE(second.output().find("Listening on " + url + " failed with error"), std::string::npos)
        << second.output();
    requester_socket* client = vesk_test::lasting_requester(url);
    for (int i = 0; i < 2; ++i) {
        msg_request request{};
        request.type = MSG_TYPE_KEEPALIVE;
        msg_reply* reply = nullptr;
        vesk_return r = msg_send_request_timed(client, &request, &reply,
                                               static_cast<std::int32_t>(scaled_ms(10000).count()));
        EXPECT_EQ(r.result, SUCCESS);
        std::free(reply);
    }
    const double before = cpu_seconds(first.child().pid());
    std::this_thread::sleep_for(scaled_ms(2000));
    EXPECT_LT(cpu_seconds(first.child().pid()) - before, 0.5);
}

// Where another user can write the socket's directory, a link renamed over the fresh socket
// must not make the daemon change the mode of what the link names.
TEST(HostileDaemon, ALinkSwappedInForTheSocketNeverGetsItsTargetChanged) {
    vesk_test::TempDir dir;
    const std::string victim = dir.path() + "/victim";
    const std::string sock_path = dir.path() + "/daemon.ipc";
    const std::string link_tmp = dir.path() + "/link.tmp";
    ASSERT_EQ(close(open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        // The daemon is started before the swapper: a fork while another thread is inside a
        // path call can hang the child in qemu-user, which guards its path translation with a
        // lock the child inherits held. The daemon's bind comes long after the swapper runs.
        vesk_test::Child daemon({vesk_test::helper_program("vesk_echo_daemon"), "ipc://" + sock_path});
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                (void)unlink(link_tmp.c_str());
                if (symlink(victim.c_str(), link_tmp.c_str()) == 0)
                    (void)rename(link_tmp.c_str(), sock_path.c_str());
                std::this_thread::yield();
            }
        });
        // Ready, or ended by a refused mode change or a failed listen.
        (void)vesk_test::wait_for(
            [&] {
                return daemon.output().find("echo daemon ready") != std::string::npos ||
                       daemon.wait_exit(std::chrono::milliseconds(0));
            },
            scaled_ms(5000));
        stop = true;
        swapper.join();
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << daemon.output();
        // Each start either serves, or ends with its reason: the link found in the socket's
        // place, or a listen that met the link first.
        const std::string out = daemon.output();
        EXPECT_TRUE(out.find("echo daemon ready") != std::string::npos ||
                    out.find("Failed to change socket permissions: " + sock_path +
                             " is not a socket of this user") != std::string::npos ||
                    out.find("Listening on ipc://" + sock_path + " failed with error") != std::string::npos)
            << out;
        (void)unlink(sock_path.c_str());
    }
}

struct EndpointCase {
    const char* what;
    std::string url;
    std::string message;
};

// The example daemon refuses an endpoint it cannot serve before it starts its replier, in one
// line and with status 3, not with the crash report of a failed listen.
TEST(ExampleDaemonEndpoint, ABusyOrUnusableEndpointIsRefusedInPlainWords) {
    const std::string veskctl = vesk_test::veskctl_program();
    if (veskctl.empty()) GTEST_SKIP() << "veskctl is not built";
    vesk_test::TempDir dir;
    const std::string busy = dir.ipc_url("busy.ipc");
    vesk_test::EchoDaemon live(busy);
    const std::string file = dir.path() + "/plain-file";
    std::ofstream(file) << "not a socket";
    const EndpointCase cases[] = {
        {"served", busy, "a daemon already serves " + busy + "; not starting another"},
        {"no directory", "ipc://" + dir.path() + "/missing/d.ipc",
         "directory " + dir.path() + "/missing: No such file or directory"},
        {"not a socket", "ipc://" + file, file + " exists and is not a socket"},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.what);
        vesk_test::Child serve({veskctl, "--url", c.url, "serve"});
        ASSERT_TRUE(serve.wait_exit(scaled_ms(10000)));
        EXPECT_TRUE(WIFEXITED(serve.status()) && WEXITSTATUS(serve.status()) == 3) << serve.output();
        EXPECT_NE(serve.output().find(c.message), std::string::npos) << serve.output();
        EXPECT_EQ(serve.output().find("fatal signal"), std::string::npos) << serve.output();
    }
}

// Each connection holds a descriptor; the example daemon raises its soft limit to the hard one.
TEST(ExampleDaemonEndpoint, TheDescriptorLimitIsRaisedToTheHardLimit) {
    if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built";
    vesk_test::TempDir dir;
    // The daemon inherits a soft limit below the hard one.
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 256) - 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    vesk_test::ExampleDaemon daemon(dir.ipc_url("d.ipc"));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    std::ifstream limits("/proc/" + std::to_string(daemon.child().pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard) << line;
}

// ---- Other users on the daemon's socket ------------------------------------------------------
// Peers of users other than root, as forked children of this test that drop to that user: the
// daemon tells users apart by the IPC peer's credentials.

#define SKIP_UNLESS_ROOT_WITH_VESKCTL()                                                   \
    do {                                                                                  \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";     \
        if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built"; \
    } while (0)

// A forked child that becomes `uid`, runs `body` (which sets up what it holds and returns its
// exit code), tells the test it is ready and holds everything until the test releases it.
class HeldAsUser {
public:
    HeldAsUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own two pipe ends: one that held another child's release end would keep
            // that child waiting. Copies above the kept numbers first, so that neither end is
            // closed by the other's dup2; all the process can have open lies below the soft
            // descriptor limit (1,024 where init left Linux's default, as on a device).
            constexpr int KEPT_READY = 3;
            constexpr int KEPT_RELEASE = 4;
            constexpr int FDS_CLOSED_MAX = 4096;
            rlimit fds{};
            const int fds_end = getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < FDS_CLOSED_MAX
                                    ? static_cast<int>(fds.rlim_cur)
                                    : FDS_CLOSED_MAX;
            const int own_ready = fcntl(ready[1], F_DUPFD, KEPT_RELEASE + 1);
            const int own_release = fcntl(release[0], F_DUPFD, KEPT_RELEASE + 1);
            if (own_ready < 0 || own_release < 0 || dup2(own_ready, KEPT_READY) != KEPT_READY ||
                dup2(own_release, KEPT_RELEASE) != KEPT_RELEASE)
                _exit(126);
            for (int fd = KEPT_RELEASE + 1; fd < fds_end; ++fd) (void)close(fd);
            ready[1] = KEPT_READY;
            release[0] = KEPT_RELEASE;
            int code = setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ? 125 : body();
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);  // until the test closes its end
            _exit(code);
        }
        close(ready[1]);
        close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    ~HeldAsUser() {
        release();
        (void)wait_exit();
        if (ready_ >= 0) close(ready_);
    }
    HeldAsUser(const HeldAsUser&) = delete;
    HeldAsUser& operator=(const HeldAsUser&) = delete;

    bool wait_ready(std::chrono::milliseconds limit) const {
        pollfd p{ready_, POLLIN, 0};
        char byte = 0;
        return poll(&p, 1, static_cast<int>(limit.count())) > 0 && read(ready_, &byte, 1) == 1;
    }
    void release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
    }
    // The child's exit code, once it has ended; -1 for any other end.
    int wait_exit() {
        if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
    int status_ = 0;
};

// The daemon's socket in a directory that other users may enter, the example daemon on it.
struct OtherUsersFixture {
    OtherUsersFixture() {
        if (chmod(dir.path().c_str(), 0755) != 0) std::abort();
        endpoint.transport = Transport::kIpc;
        endpoint.ipc_path = dir.path() + "/daemon.ipc";
        endpoint.url = "ipc://" + endpoint.ipc_path;
    }
    vesk_test::TempDir dir;
    Endpoint endpoint;
};

const passwd* nobody_user() {
    return getpwnam("nobody");
}

// Root's keepalive on a fresh connection.
vesk_result root_keepalive(const std::string& url) {
    requester_socket* client = vesk_test::lasting_requester(url);
    msg_request request{};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    const vesk_return r =
        msg_send_request_timed(client, &request, &reply, static_cast<std::int32_t>(scaled_ms(10000).count()));
    std::free(reply);
    return r.result;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Each connection completes its handshake, then sends a frame header that claims the bound and
// all of the frame but its last byte: the daemon holds the whole frame for as long as the
// connection stays. The worst case of NNG's allocation, committed page by page.
TEST(OtherUsers, UnfinishedFramesOfOneUserStayWithinTheMemoryBudget) {
    SKIP_UNLESS_ROOT_WITH_VESKCTL();
    if (vesk_test::sanitized_build()) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
    const passwd* nobody = nobody_user();
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    constexpr int TRIED = 64;
    constexpr std::size_t FRAME = VESK_MSG_SIZE_MAX + VESK_MSG_HEADER_SIZE;  // what NNG counts
    constexpr long FRAME_KIB = static_cast<long>(FRAME / 1024);
    // Per held connection the frame and NNG's few bytes; beside them the daemon's threads, its
    // own small blocks and the kernel's share of each connection.
    constexpr long BUDGET_KIB = REPLIER_PEER_CONNECTION_MAX * (FRAME_KIB + 1) + 4 * 1024;
    static_assert(BUDGET_KIB <= 32 * 1024, "one user other than root may cost the daemon 32 MiB at most");
    OtherUsersFixture f;
    vesk_test::ExampleDaemon daemon(f.endpoint.url);
    const pid_t pid = daemon.child().pid();
    ASSERT_EQ(root_keepalive(f.endpoint.url), SUCCESS);
    const long before = vesk_test::resident_kib(pid);
    {
        HeldAsUser hostile(nobody->pw_uid, nobody->pw_gid, [&] {
            const Bytes rest(FRAME - 1, 0x5a);
            for (int i = 0; i < TRIED; ++i) {
                auto* peer = new RawPeer(f.endpoint);  // held until the process ends
                if (!peer->handshake()) continue;      // refused ones are closed right after it
                (void)(peer->send_bytes(peer->frame({}, FRAME)) && peer->send_bytes(rest));
            }
            return 0;
        });
        ASSERT_TRUE(hostile.wait_ready(scaled_ms(60000)));
        // The daemon reads what was sent at its own pace.
        long held = 0;
        (void)vesk_test::wait_for(
            [&] {
                held = vesk_test::resident_kib(pid) - before;
                return held >= REPLIER_PEER_CONNECTION_MAX * FRAME_KIB;
            },
            scaled_ms(10000));
        std::cout << "daemon RSS " << before << " KiB; " << TRIED << " connections of uid " << nobody->pw_uid
                  << " holding frames of " << FRAME << " bytes: +" << held << " KiB\n";
        EXPECT_GE(held, (REPLIER_PEER_CONNECTION_MAX - 1) * FRAME_KIB) << "the frames were not held at all";
        EXPECT_LE(held, BUDGET_KIB);
        EXPECT_TRUE(daemon.child().wait_output("is refused: it holds 8 connections", 1, scaled_ms(5000)));
        EXPECT_EQ(root_keepalive(f.endpoint.url), SUCCESS);
        hostile.release();
        EXPECT_EQ(hostile.wait_exit(), 0);
    }
    long left = 0;
    const bool is_given_back = vesk_test::wait_for(
        [&] {
            left = vesk_test::resident_kib(pid) - before;
            return left <= 8 * 1024;
        },
        scaled_ms(10000));
    std::cout << "after they closed: +" << left << " KiB\n";
    EXPECT_TRUE(is_given_back) << left << " KiB more than before";

    // Rounds of bare headers, each claiming the bound, after frames have come and gone: a heap
    // that had taken the frames (glibc's sliding mmap threshold) would clear each claimed frame
    // and keep it; frames in mappings of their own cost only what was sent.
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        HeldAsUser hostile(nobody->pw_uid, nobody->pw_gid, [&] {
            for (int i = 0; i < TRIED; ++i) {
                auto* peer = new RawPeer(f.endpoint);
                if (peer->handshake()) (void)peer->send_bytes(peer->frame({}, FRAME));
            }
            return 0;
        });
        ASSERT_TRUE(hostile.wait_ready(scaled_ms(60000)));
        ASSERT_EQ(root_keepalive(f.endpoint.url), SUCCESS);  // the daemon has read the headers by then
        const long held = vesk_test::resident_kib(pid) - before;
        std::cout << "round " << round << " of bare headers: +" << held << " KiB while held\n";
        EXPECT_LE(held, 8 * 1024);
        hostile.release();
        EXPECT_EQ(hostile.wait_exit(), 0);
    }
    EXPECT_TRUE(vesk_test::wait_for(
        [&] {
            left = vesk_test::resident_kib(pid) - before;
            return left <= 8 * 1024;
        },
        scaled_ms(10000)))
        << left << " KiB more than before, after the rounds of headers";
}

// Many users other than root, each with more connections than it may hold, together past what
// the descriptor limit leaves beside root's reserve: every extra connection is closed at once,
// the daemon's descriptors stay below its limit, and root is answered throughout.
TEST(OtherUsers, ManyConnectionsOfOtherUsersLeaveRootsReserve) {
    SKIP_UNLESS_ROOT_WITH_VESKCTL();
    constexpr rlim_t LIMIT = 512;
    constexpr int USERS = 60;
    constexpr int EACH = 12;
    constexpr uid_t FIRST_UID = 70000;  // users without an account are users all the same
    static_assert(USERS * REPLIER_PEER_CONNECTION_MAX > LIMIT - REPLIER_ROOT_DESCRIPTOR_RESERVE);
    OtherUsersFixture f;
    vesk_test::ExampleDaemon daemon(f.endpoint.url);
    const pid_t pid = daemon.child().pid();
    // The replier reads the limit at each connection.
    const rlimit low{LIMIT, LIMIT};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_EQ(root_keepalive(f.endpoint.url), SUCCESS);
    const std::size_t idle_fds = open_descriptors(pid);
    std::vector<std::unique_ptr<HeldAsUser>> users;
    for (int u = 0; u < USERS; ++u) {
        users.push_back(std::make_unique<HeldAsUser>(FIRST_UID + u, FIRST_UID + u, [&] {
            for (int i = 0; i < EACH; ++i) (void)(new RawPeer(f.endpoint))->handshake();
            return 0;
        }));
    }
    for (auto& u : users) ASSERT_TRUE(u->wait_ready(scaled_ms(60000)));
    const std::size_t most = LIMIT - REPLIER_ROOT_DESCRIPTOR_RESERVE;
    std::size_t fds = 0;
    EXPECT_TRUE(vesk_test::wait_for(
        [&] {
            fds = open_descriptors(pid);
            return fds <= idle_fds + most + 2;  // root's two keepalive connections
        },
        scaled_ms(10000)))
        << fds << " descriptors, " << idle_fds << " when idle";
    std::cout << USERS << " users x " << EACH << " connections: the daemon holds " << fds << " descriptors ("
              << idle_fds << " idle, limit " << LIMIT << ")\n";
    EXPECT_GE(fds, idle_fds + most - 8) << "the users' connections were not held";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root_keepalive(f.endpoint.url), SUCCESS);
    const std::string out = daemon.child().output();
    EXPECT_NE(out.find("is refused: it holds 8 connections"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("is refused: users other than root hold all the connections"), std::string::npos)
        << out.substr(0, 4000);
    EXPECT_LE(count_of(out, "is refused"), static_cast<std::size_t>(USERS) * 2)
        << "one line per user and interval";
}

// Undecodable requests from another user, as fast as it can send them: the daemon's earlier
// lines stay in its ring.
TEST(OtherUsers, AFloodOfUndecodableBytesLeavesTheDaemonsEarlierLinesInItsRing) {
    SKIP_UNLESS_ROOT_WITH_VESKCTL();
    const passwd* nobody = nobody_user();
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    constexpr int FLOOD = 500;
    // An IPC frame of a keepalive reply: type, length, request id, result, backoff and tag.
    constexpr std::size_t REPLY_FRAME = 1 + 8 + 4 + 12;
    OtherUsersFixture f;
    vesk_test::ExampleDaemon daemon(f.endpoint.url);
    HeldAsUser flood(nobody->pw_uid, nobody->pw_gid, [&] {
        RawPeer peer(f.endpoint);
        if (!peer.handshake()) return 2;
        // In windows of a requester socket's 16 slots: the replier closes a connection that has
        // more requests in progress than a requester could have.
        constexpr std::uint32_t WINDOW = 16;
        std::uint8_t sink[4096];
        for (std::uint32_t i = 0; i < FLOOD;) {
            const std::uint32_t end = std::min<std::uint32_t>(FLOOD, i + WINDOW);
            const std::size_t due = (end - i) * REPLY_FRAME;
            for (; i < end; ++i) {
                const Bytes payload = {static_cast<std::uint8_t>(0x80 | (i >> 24)),
                                       static_cast<std::uint8_t>(i >> 16),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i),
                                       0xff,
                                       0xff,
                                       0xff};
                if (!peer.send_bytes(peer.frame(payload))) return 3;
            }
            // Every one is answered (INVALID_INPUT), so all were decoded and refused.
            for (std::size_t got = 0; got < due;) {
                pollfd p{peer.fd(), POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(scaled_ms(10000).count())) <= 0) return 4;
                const ssize_t n = recv(peer.fd(), sink, std::min(sizeof sink, due - got), 0);
                if (n <= 0) return 5;
                got += static_cast<std::size_t>(n);
            }
        }
        return 0;
    });
    ASSERT_TRUE(flood.wait_ready(scaled_ms(60000)));
    flood.release();
    EXPECT_EQ(flood.wait_exit(), 0);
    const std::string ring = vesk_test::read_file(vesk_test::ring_file_of("veskctl", daemon.child().pid()));
    EXPECT_NE(ring.find("veskctl serve ready on " + f.endpoint.url), std::string::npos) << ring;
    EXPECT_LE(count_of(ring, "Decoding failed with: "), 2u) << ring;
    EXPECT_LT(count_of(ring, "\n"), vesk::RING_SLOT_COUNT / 2) << ring;
}

}  // namespace
