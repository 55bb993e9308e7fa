// The raw-NNG client of the footprint table: the socket design of raw_nng.h,
// linked against NNG alone. Sends the given request bytes (an encoded
// keepalive, as hexadecimal text) once, reports the reply and idles.
//   vesk_footprint_raw_client URL HEX
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "footprint_ready.h"
#include "raw_nng.h"

namespace {

constexpr std::int32_t TIMEOUT_MS = 10000;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The socket has no close: static storage.
vesk_bench::raw_requester g_requester;

}  // namespace

int main(int argc, char** argv) {
    std::size_t hex_len = argc == 3 ? std::strlen(argv[2]) : 0;
    if (hex_len == 0 || hex_len % 2 != 0) {
        std::fputs("usage: vesk_footprint_raw_client URL HEX\n", stderr);
        return 2;
    }
    vesk_bench::raw_requester_init(&g_requester, argv[1]);
    nng_msg* request = nullptr;
    if (nng_msg_alloc(&request, hex_len / 2) != 0) return 1;
    auto* body = static_cast<unsigned char*>(nng_msg_body(request));
    for (std::size_t i = 0; i < hex_len / 2; ++i) {
        int high = hex_digit(argv[2][2 * i]);
        int low = hex_digit(argv[2][2 * i + 1]);
        if (high < 0 || low < 0) return 2;
        body[i] = static_cast<unsigned char>(high * 16 + low);
    }
    nng_msg* reply = vesk_bench::raw_send_sync(&g_requester, request, TIMEOUT_MS);
    if (reply == nullptr) {
        std::fputs("vesk_footprint_raw_client: no reply\n", stderr);
        return 1;
    }
    nng_msg_free(reply);
    footprint_ready_then_idle();
}
