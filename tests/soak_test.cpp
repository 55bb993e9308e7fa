// Soak: 200,000 requests through the typed helpers against the echo daemon. After warm-up the
// resident memory of the client and of the daemon stays flat: nothing is kept per request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include "process_support.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

constexpr std::uint32_t TOTAL = 200000;
// Counted within TOTAL, so the measured stretch between the two memory readings is the remaining
// 180,000 requests.
constexpr std::uint32_t WARM_UP = 20000;
constexpr int THREADS = 8;
constexpr std::size_t BLOB_LEN = 256;
// Generous: allocator arenas of new threads and page-granular heap growth stay below this.
constexpr long MAX_GROWTH_KIB = 2048;

// Worker threads draw request numbers from one shared atomic counter and share one socket, which
// the class borrows and does not close. The count of good answers carries over from one run to the
// next.
class Soak {
public:
    explicit Soak(requester_socket* sock) : sock_(sock) {}
    // Sends requests until `until` have been sent in all; counts those answered with their blob.
    void run(std::uint32_t until) {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) threads.emplace_back([this, until] { work(until); });
        for (std::thread& t : threads) t.join();
        // With until at 20000, the 8 final draws leave the counter at 20008. Without this reset
        // the next run would skip 20000 to 20007 and the total of good answers would fall 8 short.
        // It must come after the joins, when no thread draws any more.
        next_ = until;  // each thread took one number past the end
    }
    std::uint32_t good() const { return good_.load(); }

private:
    void work(std::uint32_t until) {
        std::vector<std::uint8_t> blob(BLOB_LEN);
        for (std::uint32_t n = next_.fetch_add(1); n < until; n = next_.fetch_add(1)) {
            // The pattern starts at the low byte of n, so 300 gives 44, 45 and so on. Neighbouring
            // numbers get different blobs, and a reply meant for another thread's request would
            // usually fail the comparison below.
            for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(n + i);
            msg_request request = {};
            request.type = n % 2 == 0 ? MSG_TYPE_SIGN : MSG_TYPE_KEEPALIVE;
            // The request only points into blob, which therefore has to outlive the send.
            request.msg.sign.signee = {nullptr, static_cast<std::uint32_t>(blob.size()), blob.data()};
            if (request.type == MSG_TYPE_KEEPALIVE) request.msg = {};
            msg_reply* reply = nullptr;
            vesk_return rv = msg_send_request(sock_, &request, &reply);
            // The null check must precede the read of the reply's type.
            bool ok = rv.result == SUCCESS && reply != nullptr && reply->type == request.type;
            if (ok && request.type == MSG_TYPE_SIGN) {
                ok = reply->msg.sign.signature.len == blob.size() &&
                     std::memcmp(reply->msg.sign.signature.data, blob.data(), blob.size()) == 0;
            }
            if (ok) ++good_;
            // Runs for failed requests too, as free accepts null. A reply kept here would show up
            // as growth of the client.
            std::free(reply);
        }
    }
    requester_socket* sock_;
    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> good_{0};
};

TEST(Soak, ResidentMemoryStaysFlatOver200000Requests) {
    if (vesk_test::sanitized_build())
        GTEST_SKIP() << "sanitizer allocators keep freed memory in quarantine: RSS is no measure there";
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::EchoDaemon daemon(url);
    requester_socket* sock = vesk_test::lasting_requester(url);
    Soak soak(sock);

    soak.run(WARM_UP);
    const long client_before = vesk_test::resident_kib(getpid());
    const long daemon_before = vesk_test::resident_kib(daemon.child().pid());
    soak.run(TOTAL);
    const long client_after = vesk_test::resident_kib(getpid());
    const long daemon_after = vesk_test::resident_kib(daemon.child().pid());

    EXPECT_EQ(soak.good(), TOTAL);
    ASSERT_GT(client_before, 0);
    ASSERT_GT(daemon_before, 0);
    // The difference is signed, so memory that shrank passes.
    EXPECT_LT(client_after - client_before, MAX_GROWTH_KIB)
        << client_before << " -> " << client_after << " KiB";
    EXPECT_LT(daemon_after - daemon_before, MAX_GROWTH_KIB)
        << daemon_before << " -> " << daemon_after << " KiB";
    std::printf(
        "soak: %u requests; client RSS %ld -> %ld KiB, daemon RSS %ld -> %ld KiB after %u of warm-up\n",
        soak.good(), client_before, client_after, daemon_before, daemon_after, WARM_UP);
    EXPECT_TRUE(daemon.stop());
}

}  // namespace
