// Hostile bytes on the daemon's socket, which every local user can reach: random bytes and
// mutated valid encodings sent with nngcat to the example daemon (veskctl serve). Each one that
// does not decode is refused with a logged decode failure, and the daemon keeps answering a
// well-behaved client meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "process_support.h"
#include "msg_samples.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

constexpr int RANDOM_INPUTS = 100;
constexpr std::size_t MAX_RANDOM_LEN = 512;
constexpr int MUTANTS_PER_TYPE = 8;
const char* const NNGCAT = "/usr/bin/nngcat";

using Bytes = std::vector<std::uint8_t>;

// Random inputs and mutants of every request type's valid encoding, from a fixed seed.
std::vector<Bytes> hostile_inputs() {
    std::mt19937 rng(20240917);
    std::vector<Bytes> inputs;
    inputs.push_back({});
    for (int i = 0; i < RANDOM_INPUTS; ++i) {
        Bytes b(rng() % MAX_RANDOM_LEN + 1);
        for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
        inputs.push_back(b);
    }
    vesk_test::SampleArena arena;
    for (std::uint32_t t = 0; t < MSG_TYPE_COUNT; ++t) {
        msg_request request = vesk_test::sample_request(t, vesk_test::Nullables::kSet, arena);
        Bytes valid(msg_calc_encoded_request_len(&request));
        msg_encode_request(&request, static_cast<std::uint32_t>(valid.size()), valid.data());
        for (int m = 0; m < MUTANTS_PER_TYPE; ++m) {
            Bytes b = valid;
            std::size_t at = rng() % b.size();
            switch (m % 4) {
                case 0:  // cut short
                    b.resize(at);
                    break;
                case 1:  // one byte changed
                    b[at] = static_cast<std::uint8_t>(b[at] ^ (1u + rng() % 255));
                    break;
                case 2:  // a huge 32-bit value where a length may stand
                    for (std::size_t k = at; k < b.size() && k < at + 4; ++k) b[k] = 0xff;
                    break;
                default:  // a byte too many
                    b.push_back(static_cast<std::uint8_t>(rng()));
                    break;
            }
            inputs.push_back(b);
        }
    }
    return inputs;
}

// The type of the request that `b` decodes to, or MSG_TYPE_COUNT when it does not decode.
msg_type decoded_type(const Bytes& b) {
    msg_request* out = nullptr;
    msg_decode_request(b.data(), static_cast<std::uint32_t>(b.size()), &out);
    msg_type type = out != nullptr ? out->type : msg_type{MSG_TYPE_COUNT};
    std::free(out);
    return type;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Garbage, EveryUndecodableInputIsRefusedAndLoggedWhileOthersAreServed) {
    if (access(NNGCAT, X_OK) != 0) GTEST_SKIP() << "nngcat (nng-utils) is not installed";
    if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built";
    vesk_test::TempDir dir;
    std::string url = dir.ipc_url("daemon.ipc");
    vesk_test::ExampleDaemon daemon(url);

    // A well-behaved client keeps asking the whole time.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    requester_socket* sock = vesk_test::lasting_requester(url);
    std::thread client([&] {
        while (!stop) {
            msg_request request = {};
            request.type = MSG_TYPE_KEEPALIVE;
            msg_reply* reply = nullptr;
            vesk_return rv = msg_send_request_timed(
                sock, &request, &reply, static_cast<std::int32_t>(vesk_test::scaled_ms(10000).count()));
            (rv.result == SUCCESS ? served : refused)++;
            std::free(reply);
        }
    });

    std::vector<Bytes> inputs = hostile_inputs();
    std::size_t undecodable = 0;
    std::string file = dir.path() + "/input.bin";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& b = inputs[i];
        msg_type type = decoded_type(b);
        bool valid = type != MSG_TYPE_COUNT;
        if (!valid) ++undecodable;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        vesk_test::Child cat({NNGCAT, "--req", "--dial", url, "--raw", "--recv-timeout", "20",
                              "--send-timeout", "20", "--file", file});
        EXPECT_TRUE(cat.wait_exit(vesk_test::scaled_ms(30000))) << cat.output();
        EXPECT_TRUE(cat.exited_ok()) << cat.output();
        // Refused: a keepalive reply with INVALID_INPUT, the daemon's answer to bytes of no
        // known type. Accepted (a mutant that is still a valid request): a reply of its type.
        std::string out = cat.output();
        msg_reply* reply = nullptr;
        msg_decode_reply(reinterpret_cast<const std::uint8_t*>(out.data()),
                         static_cast<std::uint32_t>(out.size()), &reply);
        EXPECT_NE(reply, nullptr) << out.size() << " reply bytes";
        if (reply != nullptr && !valid) {
            EXPECT_EQ(reply->type, MSG_TYPE_KEEPALIVE);
            EXPECT_EQ(reply->result.result, INVALID_INPUT);
        } else if (reply != nullptr) {
            EXPECT_EQ(reply->type, type);
        }
        std::free(reply);
    }
    stop = true;
    client.join();

    EXPECT_GT(undecodable, inputs.size() / 2);
    EXPECT_TRUE(
        daemon.child().wait_output("Decoding failed with: ", undecodable, vesk_test::scaled_ms(10000)));
    EXPECT_EQ(count_of(daemon.child().output(), "Decoding failed with: "), undecodable);
    EXPECT_EQ(refused.load(), 0);
    // Still alive and answering.
    msg_request request = {};
    request.type = MSG_TYPE_KEEPALIVE;
    msg_reply* reply = nullptr;
    EXPECT_EQ(msg_send_request_timed(sock, &request, &reply,
                                     static_cast<std::int32_t>(vesk_test::scaled_ms(10000).count()))
                  .result,
              SUCCESS);
    std::free(reply);
    EXPECT_FALSE(daemon.child().exited());
    // The daemon's own line for each: in full once per interval, the rest counted. Stopping
    // tells the last count.
    ASSERT_TRUE(daemon.stop());
    const std::string output = daemon.child().output();
    std::size_t told = count_of(output, "does not decode: answered INVALID_INPUT");
    EXPECT_GE(told, 1u);
    const std::regex summary(
        "Not logged one by one: ([0-9]+) more refused and ([0-9]+) more undecodable requests");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), summary); it != std::sregex_iterator();
         ++it) {
        EXPECT_EQ((*it)[1].str(), "0");
        told += std::stoul((*it)[2].str());
    }
    EXPECT_EQ(told, undecodable);
    std::printf("garbage: %zu inputs sent, %zu undecodable and refused, %d keepalives served meanwhile\n",
                inputs.size(), undecodable, served.load());
}

}  // namespace
