// No path of the library logs the bytes of a secret, a blob or a password: coding failures,
// decode failures, the request helpers and the example daemon all handle one here, and neither
// this process's ring file and standard error nor the daemon's show them, raw or as hex.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"
#include "process_support.h"
#include "test_support.h"
#include "veskutils.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A password-like text and binary key material; neither occurs in any log text by chance.
const std::string PASSWORD = "Qx7-s3cr3t-PASSW0RD-9f8e";
const bytes KEY = {0xde, 0xad, 0x5e, 0xc2, 0x37, 0x11, 0x4b, 0x9a,
                   0x00, 0xf3, 0x6c, 0x81, 0x29, 0xe4, 0x0d, 0x77};

std::string hex(const bytes& b, bool upper) {
    std::string out;
    char pair[3];
    for (std::uint8_t x : b) {
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", x);
        out += pair;
    }
    return out;
}

// The forms in which a leak would show: raw, hex in either case, and a 6-byte prefix of each
// (a cut or partial dump of the value).
std::vector<std::string> leak_forms() {
    bytes pw(PASSWORD.begin(), PASSWORD.end());
    std::vector<std::string> forms;
    for (const bytes& b : {pw, KEY}) {
        forms.emplace_back(b.begin(), b.end());
        forms.emplace_back(b.begin(), b.begin() + 6);
        forms.push_back(hex(b, false));
        forms.push_back(hex(b, true));
        forms.push_back(hex(bytes(b.begin(), b.begin() + 6), false));
    }
    return forms;
}

// Returns the form that `text` holds, or "" when it holds none.
std::string leaked(const std::string& text) {
    for (const std::string& form : leak_forms()) {
        if (text.find(form) != std::string::npos) return form;
    }
    return "";
}

std::string printable(const std::string& form) {
    std::string out;
    for (unsigned char c : form) out += std::isprint(c) != 0 ? static_cast<char>(c) : '.';
    return out;
}

// Sends standard error to a file for the life of the object.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return vesk_test::file_content(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

std::string own_ring() {
    char path[vesk::LOG_PATH_SIZE];
    vesk::log_file_path(path);
    return vesk_test::file_content(path);
}

vesk_blob blob_of(bytes& b) {
    return {nullptr, static_cast<std::uint32_t>(b.size()), b.data()};
}

bytes encode(msg_request& r) {
    bytes out(msg_calc_encoded_request_len(&r));
    msg_encode_request(&r, static_cast<std::uint32_t>(out.size()), out.data());
    return out;
}

// Requests that carry the secrets in each of their kinds of field.
struct Secrets {
    bytes key = KEY;
    std::vector<char> password = std::vector<char>(PASSWORD.begin(), PASSWORD.end());
    Secrets() { password.push_back('\0'); }

    msg_request store() {
        msg_request r = {};
        r.type = MSG_TYPE_STORE_SECRET;
        std::strcpy(r.msg.store_secret.group, "secret-log-test");
        r.msg.store_secret.secret = blob_of(key);
        return r;
    }
    msg_request test_equal() {
        msg_request r = {};
        r.type = MSG_TYPE_TEST_EQUAL;
        r.msg.test_equal.testee = blob_of(key);
        return r;
    }
    msg_request import_blob() {
        msg_request r = {};
        r.type = MSG_TYPE_IMPORT_BLOB;
        r.msg.import_blob.blob = blob_of(key);
        r.msg.import_blob.password = password.data();
        return r;
    }
    msg_request export_blob() {
        msg_request r = {};
        r.type = MSG_TYPE_EXPORT_BLOB;
        r.msg.export_blob = {password.data(), password.data()};
        return r;
    }
    // Each of them in a form the coding layer refuses to size.
    std::vector<msg_request> unsizable() {
        msg_request group_too_long = store();
        std::memset(group_too_long.msg.store_secret.group, 'g', sizeof group_too_long.msg.store_secret.group);
        msg_request no_blob = import_blob();
        no_blob.msg.import_blob.blob.data = nullptr;
        msg_request bad_mode = test_equal();
        bad_mode.type = MSG_TYPE_SIGN;
        bad_mode.msg.sign.signee = blob_of(key);
        bad_mode.msg.sign.mode = 0xdead;
        return {group_too_long, no_blob, bad_mode};
    }
};

void async_done(msg_reply* reply, void* /*arg*/) {
    std::free(reply);
}

class SecretLog : public testing::Test {
protected:
    vesk_test::TempDir dir_;
    Secrets secrets_;
};

TEST_F(SecretLog, CodingAndDecodingFailuresLogNoSecretByte) {
    std::string stderr_text;
    {
        CapturedStderr captured(dir_.path() + "/stderr");
        for (msg_request& r : secrets_.unsizable()) {
            EXPECT_EQ(msg_calc_encoded_request_len(&r), 0u);
            // The helpers refuse it too, before anything is sent.
            requester_socket* sock = vesk_test::lasting_requester(dir_.ipc_url("nobody.ipc"));
            msg_reply* reply = nullptr;
            EXPECT_EQ(msg_send_request_timed(sock, &r, &reply, 100).result, INVALID_INPUT);
            EXPECT_EQ(msg_send_request_async(sock, &r, async_done, nullptr).result, INVALID_INPUT);
        }
        // Every truncation and a trailing byte of encodings that carry the secrets.
        for (msg_request r :
             {secrets_.store(), secrets_.test_equal(), secrets_.import_blob(), secrets_.export_blob()}) {
            bytes valid = encode(r);
            for (std::size_t len = 0; len < valid.size(); ++len) {
                msg_request* out = nullptr;
                msg_decode_request(valid.data(), static_cast<std::uint32_t>(len), &out);
                EXPECT_EQ(out, nullptr);
            }
            valid.push_back(0);
            msg_request* out = nullptr;
            msg_decode_request(valid.data(), static_cast<std::uint32_t>(valid.size()), &out);
            EXPECT_EQ(out, nullptr);
        }
        // A reply that carries a secret, cut short, on the client's side.
        msg_reply reply = {};
        reply.type = MSG_TYPE_READ_SECRET;
        reply.msg.read_secret.secret = {static_cast<std::uint32_t>(secrets_.key.size()), secrets_.key.data()};
        bytes enc(msg_calc_encoded_reply_len(&reply));
        msg_encode_reply(&reply, static_cast<std::uint32_t>(enc.size()), enc.data());
        msg_reply* out = nullptr;
        msg_decode_reply(enc.data(), static_cast<std::uint32_t>(enc.size() - 1), &out);
        EXPECT_EQ(out, nullptr);
        stderr_text = captured.text();
    }
    EXPECT_NE(stderr_text.find("Could not encode request: "), std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find("Decoding failed with: "), std::string::npos) << stderr_text;
    EXPECT_EQ(leaked(stderr_text), "") << "standard error holds " << printable(leaked(stderr_text));
    EXPECT_EQ(leaked(own_ring()), "") << "the ring file holds " << printable(leaked(own_ring()));
}

TEST_F(SecretLog, RequestsToTheExampleDaemonLogNoSecretByteOnEitherSide) {
    if (vesk_test::veskctl_program().empty()) GTEST_SKIP() << "veskctl is not built";
    const std::string url = dir_.ipc_url("daemon.ipc");
    std::string stderr_text;
    std::string daemon_text;
    std::string daemon_ring;
    {
        vesk_test::ExampleDaemon daemon(url);
        CapturedStderr captured(dir_.path() + "/stderr");
        requester_socket* sock = vesk_test::lasting_requester(url);
        const auto timeout = static_cast<std::int32_t>(vesk_test::scaled_ms(10000).count());
        for (msg_request r :
             {secrets_.store(), secrets_.test_equal(), secrets_.import_blob(), secrets_.export_blob()}) {
            msg_reply* reply = nullptr;
            vesk_return rv = msg_send_request_timed(sock, &r, &reply, timeout);
            EXPECT_NE(rv.result, CONNECTION_FAILED);
            std::free(reply);
            EXPECT_EQ(msg_send_request_async(sock, &r, async_done, nullptr).result, SUCCESS);
        }
        // Bytes that hold the secret but do not decode, straight onto the socket.
        msg_request store = secrets_.store();
        bytes cut = encode(store);
        cut.pop_back();
        requester_msg request = {};
        requester_socket_msg_alloc_mem(static_cast<std::uint32_t>(cut.size()), &request);
        std::memcpy(request.body, cut.data(), cut.size());
        requester_msg reply = {};
        requester_socket_msg_send_sync(sock, &request, &reply, timeout);
        ASSERT_FALSE(reply.no_reply);
        requester_socket_msg_free(&reply);
        // The same requests to an endpoint where nobody listens end without a reply.
        requester_socket* nobody = vesk_test::lasting_requester(dir_.ipc_url("nobody.ipc"));
        msg_request again = secrets_.store();
        msg_reply* none = nullptr;
        EXPECT_EQ(msg_send_request_timed(nobody, &again, &none, 100).result, CONNECTION_FAILED);
        // A last keepalive: every async request before it has been answered by then.
        msg_request keepalive = {};
        keepalive.type = MSG_TYPE_KEEPALIVE;
        msg_reply* ka = nullptr;
        EXPECT_EQ(msg_send_request_timed(sock, &keepalive, &ka, timeout).result, SUCCESS);
        std::free(ka);
        stderr_text = captured.text();
        pid_t pid = daemon.child().pid();
        EXPECT_TRUE(daemon.stop());
        daemon_text = daemon.child().output();
        daemon_ring = vesk_test::file_content(vesk_test::ring_file_of("veskctl", pid));
    }
    EXPECT_NE(daemon_text.find("Decoding failed with: "), std::string::npos) << daemon_text;
    EXPECT_EQ(daemon_ring.size(), vesk::RING_SIZE);
    EXPECT_EQ(leaked(stderr_text), "") << "standard error holds " << printable(leaked(stderr_text));
    EXPECT_EQ(leaked(own_ring()), "") << "the ring file holds " << printable(leaked(own_ring()));
    EXPECT_EQ(leaked(daemon_text), "") << "the daemon's output holds " << printable(leaked(daemon_text));
    EXPECT_EQ(leaked(daemon_ring), "") << "the daemon's ring holds " << printable(leaked(daemon_ring));
}

}  // namespace
