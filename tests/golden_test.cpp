// Golden bytes: four records and their encodings, written out here once and for all. Every host
// and target (little- or big-endian, 32- or 64-bit pointers) must produce and accept exactly these
// bytes, or a device and its host no longer speak the same wire.
#include "veskutils/msg_coding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg_samples.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Hex digits, whitespace between them ignored.
bytes from_hex(const std::string& hex) {
    bytes out;
    // Holds the first digit of a pair, or -1 when none is pending. The text needs an even number
    // of digits, since a last one without a partner is never pushed.
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // '7' gives 7; 'c' gives 99 - 97 + 10 = 12. Nothing is rejected here, so the text must
        // hold only hex digits and whitespace.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // "6e" arrives as 6, then 14: 6 << 4 | 14 = 0x6e.
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

const vesk_handle HANDLE_A = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// Differs from HANDLE_A, so a list encoded in the wrong order does not match.
const vesk_handle HANDLE_B = {
    {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};

// One line per member, in declaration order; spaces separate length prefixes from their bytes.
const char KEEPALIVE_REQUEST_HEX[] = "0000000f";  // type 15; the placeholder byte is not carried

// 4 + 8 + 4 + 6 + 4 + 5 = 31 bytes. The group's length leaves out the terminating NUL.
const char STORE_SECRET_REQUEST_HEX[] =
    "00000002"          // type 2
    "0000000100000003"  // permission_bounds, u64
    "00000006"          // group: length
    "61646d696e73"      // "admins"
    "00000005"          // secret.len (secret._backptr is not carried)
    "0102030405";       // secret.data

const char GET_LIST_REPLY_HEX[] =
    "00000000"                           // result.result SUCCESS
    "00000007"                           // result.backoff_seconds
    "00000005"                           // type 5
    "01"                                 // handles: present
    "00000002"                           // handles->num
    "00112233445566778899aabbccddeeff"   // handles->handles[0]
    "0123456789abcdeffedcba9876543210";  // handles->handles[1]

// A string that may be NULL starts with a presence byte: 00 ends it, 01 is followed by length and
// characters. The others start at the length. Lengths are in hex, so 0000000f is the 15 characters
// of the uri.
const char HTTP_DIGEST_CLIENT_REQUEST_HEX[] =
    "00000009 "                                   // type 9
    "00112233445566778899aabbccddeeff "           // handle
    "00 "                                         // args->algorithm: NULL
    "01 00000004 61757468 "                       // args->qop: present, length, "auth"
    "00000005 616c696365 "                        // args->username: "alice"
    "00000004 7665736b "                          // args->realm: "vesk"
    "00000003 474554 "                            // args->method: "GET"
    "0000000f 2f6469722f696e6465782e68746d6c "    // args->uri: "/dir/index.html"
    "00000010 64636439386237313032646432663065 "  // args->nonce: "dcd98b7102dd2f0e"
    "01 00000008 3030303030303031";               // args->nonce_count: present, "00000001"

msg_request keepalive_request() {
    msg_request r{};
    r.type = MSG_TYPE_KEEPALIVE;
    return r;
}

// At namespace scope because the request is returned by value and its blob only points here.
std::uint8_t SECRET_BYTES[] = {1, 2, 3, 4, 5};

msg_request store_secret_request() {
    msg_request r{};
    r.type = MSG_TYPE_STORE_SECRET;
    // 2^32 + 3: the two halves differ and the upper one is not zero, so swapped halves or a cut to
    // 32 bits would show.
    r.msg.store_secret.permission_bounds = 0x0000000100000003u;
    std::strcpy(r.msg.store_secret.group, "admins");
    // The first member is _backptr. It is set here although the expected bytes hold nothing for
    // it.
    r.msg.store_secret.secret = {SECRET_BYTES, sizeof SECRET_BYTES, SECRET_BYTES};
    return r;
}

// Owns the memory that list points into. Use it in place: the list of a copy would still point
// into the original's block.
struct handle_list_of_two {
    vesk_handle_list* list;
    std::vector<std::uint8_t> block;
    // The handles lie directly behind the struct, so the block has room for it and two of them.
    handle_list_of_two() : block(sizeof(vesk_handle_list) + 2 * sizeof(vesk_handle)) {
        list = reinterpret_cast<vesk_handle_list*>(block.data());
        list->num = 2;
        list->handles[0] = HANDLE_A;
        list->handles[1] = HANDLE_B;
    }
};

// The reply borrows the list, which must outlive every use of the reply.
msg_reply get_list_reply(vesk_handle_list* list) {
    msg_reply r{};
    r.result = {SUCCESS, 7};
    r.type = MSG_TYPE_GET_LIST;
    r.msg.get_list.handles = list;
    return r;
}

char QOP[] = "auth";
char USERNAME[] = "alice";
char REALM[] = "vesk";
char METHOD[] = "GET";
char URI[] = "/dir/index.html";
char NONCE[] = "dcd98b7102dd2f0e";
char NONCE_COUNT[] = "00000001";

vesk_http_digest_client_args digest_args() {
    vesk_http_digest_client_args a{};
    // The absent case: it encodes as the single byte 00, with no length after it.
    a.algorithm = nullptr;
    a.qop = QOP;
    a.username = USERNAME;
    a.realm = REALM;
    a.method = METHOD;
    a.uri = URI;
    a.nonce = NONCE;
    a.nonce_count = NONCE_COUNT;
    return a;
}

msg_request http_digest_client_request(vesk_http_digest_client_args* args) {
    msg_request r{};
    r.type = MSG_TYPE_HTTP_DIGEST_CLIENT;
    r.msg.http_digest_client.handle = HANDLE_A;
    r.msg.http_digest_client.args = args;
    return r;
}

// ---- Tests --------------------------------------------------------------------------------------

bytes encoded_request(msg_request& r) {
    const std::uint32_t len = msg_calc_encoded_request_len(&r);
    // The calculated length sizes the buffer, so a wrong one fails the comparison even if the
    // leading bytes agree.
    bytes out(len);
    msg_encode_request(&r, len, out.data());
    return out;
}

bytes encoded_reply(msg_reply& r) {
    const std::uint32_t len = msg_calc_encoded_reply_len(&r);
    bytes out(len);
    msg_encode_reply(&r, len, out.data());
    return out;
}

void expect_request_decodes_to(const char* hex, const msg_request& want) {
    const bytes in = from_hex(hex);
    // Starts as null, so a decoder that delivers no record is caught by the assertion below.
    msg_request* got = nullptr;
    msg_decode_request(in.data(), static_cast<std::uint32_t>(in.size()), &got);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("", vesk_test::request_difference(want, *got));
    // One free releases the decoded record; nothing inside it is freed separately.
    std::free(got);
}

// Each direction is held against the fixed bytes, not against the other, so an error that encoder
// and decoder share cannot cancel out.
TEST(Golden, KeepaliveRequest) {
    msg_request r = keepalive_request();
    EXPECT_EQ(from_hex(KEEPALIVE_REQUEST_HEX), encoded_request(r));
    expect_request_decodes_to(KEEPALIVE_REQUEST_HEX, r);
}

TEST(Golden, StoreSecretRequestWithABlob) {
    msg_request r = store_secret_request();
    EXPECT_EQ(from_hex(STORE_SECRET_REQUEST_HEX), encoded_request(r));
    expect_request_decodes_to(STORE_SECRET_REQUEST_HEX, r);
}

TEST(Golden, GetListReplyWithHandles) {
    handle_list_of_two handles;
    msg_reply r = get_list_reply(handles.list);
    EXPECT_EQ(from_hex(GET_LIST_REPLY_HEX), encoded_reply(r));
    const bytes in = from_hex(GET_LIST_REPLY_HEX);
    msg_reply* got = nullptr;
    msg_decode_reply(in.data(), static_cast<std::uint32_t>(in.size()), &got);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("", vesk_test::reply_difference(r, *got));
    std::free(got);
}

TEST(Golden, HttpDigestClientRequestWithNullableStrings) {
    // Must live until the last comparison, as the request only points to it.
    vesk_http_digest_client_args args = digest_args();
    msg_request r = http_digest_client_request(&args);
    EXPECT_EQ(from_hex(HTTP_DIGEST_CLIENT_REQUEST_HEX), encoded_request(r));
    expect_request_decodes_to(HTTP_DIGEST_CLIENT_REQUEST_HEX, r);
}

}  // namespace
