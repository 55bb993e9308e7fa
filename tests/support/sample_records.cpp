// Valid requests and replies of every message type.
#include "sample_records.h"

#include <algorithm>
#include <cstring>

#include "veskutils/msg_coding.h"

namespace vesk_test {

namespace {

// Builds one request and one reply for each message type and turns such records into bytes with
// the msg_ coding functions. The constructor first copies the payload into two buffers, then makes
// blobs and handles that refer to them, and last fills the records, which hold plain pointers into
// the object's own members. Those buffers must therefore keep their size once the records are
// filled. The encoders ask for the length first and give the coding function a buffer of just that
// size.
constexpr std::uint32_t LIST_HANDLES = 3;

template <std::size_t N>
void fill_text(char (&field)[N], const std::string& text) {
    // One byte is held back for the terminator: a 33-byte group takes at most 32 characters, and
    // longer text is cut without notice.
    std::size_t len = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), len);
    field[len] = '\0';
}

void fill_handle(vesk_handle& h, std::uint8_t seed) {
    // The cast wraps at 256. Seed 0x10 gives 0x10 to 0x1f over the 16 bytes.
    for (std::size_t i = 0; i < sizeof h.handle; ++i) h.handle[i] = static_cast<std::uint8_t>(seed + i);
}

vesk_handle_list* make_list(std::vector<std::uint8_t>& storage, std::uint8_t seed) {
    // The handles lie directly behind the list header, so one block holds both. Filling it with
    // zeros leaves _backptr null. The returned pointer refers into storage, which must outlive it
    // and not be resized.
    storage.assign(sizeof(vesk_handle_list) + LIST_HANDLES * sizeof(vesk_handle), 0);
    auto* list = reinterpret_cast<vesk_handle_list*>(storage.data());
    list->num = LIST_HANDLES;
    // Steps of 16 keep the handles of a list apart: seed 0x20 gives handles that start with 0x20,
    // 0x30 and 0x40.
    for (std::uint32_t i = 0; i < LIST_HANDLES; ++i)
        fill_handle(list->handles[i], static_cast<std::uint8_t>(seed + 16 * i));
    return list;
}

}  // namespace

SampleRecords::SampleRecords(const std::string& payload) : payload_(payload) {
    bytes_.assign(payload.begin(), payload.end());
    text_.assign(payload.begin(), payload.end());
    // The terminator goes in before text_.data() is taken, because push_back may move the buffer.
    text_.push_back('\0');
    std::uint8_t* data = bytes_.data();
    auto len = static_cast<std::uint32_t>(bytes_.size());
    char* text = text_.data();
    const vesk_nullable_blob nullable = {len, data};
    const vesk_blob blob = {nullptr, len, data};
    vesk_handle handle = {};
    fill_handle(handle, 0x10);
    fill_handle(challenge_, 0x40);

    // These argument records are members because the requests hold their addresses after the
    // constructor returns.
    ntlm_ = {&challenge_, nullable, nullable, blob, nullable, nullable, 0x12345678u};
    digest_client_ = {text, text, text, text, text, text, text, text};
    digest_server_ = {text, text, text, text, text, text, text, handle, text, text};

    // Types with an empty body get no more than this: the reset, log dump and keepalive requests,
    // and the init and keepalive replies.
    for (std::uint32_t t = 0; t < MSG_TYPE_COUNT; ++t) {
        requests_[t].type = t;
        replies_[t].type = t;
        // Both result codes occur: type 2 gets SUCCESS with 2 seconds, type 3 gets BACKOFF with 3.
        replies_[t].result = {t % 2 == 0 ? SUCCESS : BACKOFF, t};
    }
    msg_request_data* q = nullptr;
    q = &requests_[MSG_TYPE_INIT].msg;
    q->init = {nullable, nullable};
    requests_[MSG_TYPE_FEATURE_AVAILABLE].msg.feature_available.feature = 3;
    q = &requests_[MSG_TYPE_STORE_SECRET].msg;
    q->store_secret.permission_bounds = 0x0102030405060708ull;
    fill_text(q->store_secret.group, payload);
    q->store_secret.secret = blob;
    q = &requests_[MSG_TYPE_GENERATE_SECRET].msg;
    q->generate_secret.permission_bounds = 0xfedcba9876543210ull;
    fill_text(q->generate_secret.group, payload);
    q->generate_secret.type = 2;
    q->generate_secret.len = 32;
    requests_[MSG_TYPE_DELETE_SECRETS].msg.delete_secrets.handles = make_list(list_storage_, 0x20);
    fill_text(requests_[MSG_TYPE_GET_LIST].msg.get_list.matcher, payload);
    requests_[MSG_TYPE_READ_SECRET].msg.read_secret.handle = handle;
    requests_[MSG_TYPE_GET_INFO].msg.get_info.handle = handle;
    requests_[MSG_TYPE_NTLM_SERVER].msg.ntlm_server = {handle, &ntlm_};
    requests_[MSG_TYPE_HTTP_DIGEST_CLIENT].msg.http_digest_client = {handle, &digest_client_};
    requests_[MSG_TYPE_EXPORT_BLOB].msg.export_blob = {text, text};
    // A second storage is needed here, since another make_list on list_storage_ would overwrite
    // the handles of the delete request.
    requests_[MSG_TYPE_IMPORT_BLOB].msg.import_blob = {blob, make_list(list_storage2_, 0x30), text};
    requests_[MSG_TYPE_HTTP_DIGEST_SERVER].msg.http_digest_server = {handle, &digest_server_};
    requests_[MSG_TYPE_TEST_EQUAL].msg.test_equal = {handle, blob};
    requests_[MSG_TYPE_SIGN].msg.sign = {handle, blob, 1};
    requests_[MSG_TYPE_RSA_DECRYPT].msg.rsa_decrypt = {handle, blob, 2};
    requests_[MSG_TYPE_READ_PUBKEY].msg.read_pubkey.handle = handle;
    requests_[MSG_TYPE_LL_RSA_CRYPT].msg.ll_rsa_crypt = {handle, blob, 4, 1};

    msg_reply_data* r = nullptr;
    replies_[MSG_TYPE_FEATURE_AVAILABLE].msg.feature_available.is_available = 1;
    replies_[MSG_TYPE_STORE_SECRET].msg.store_secret = {handle, nullable};
    replies_[MSG_TYPE_GENERATE_SECRET].msg.generate_secret = {handle, nullable};
    replies_[MSG_TYPE_DELETE_SECRETS].msg.delete_secrets.updated_database = nullable;
    // The reply shares the list of the delete request, so this must follow that assignment, and a
    // change to one shows in the other.
    replies_[MSG_TYPE_GET_LIST].msg.get_list.handles = requests_[MSG_TYPE_DELETE_SECRETS].msg.delete_secrets.handles;
    replies_[MSG_TYPE_READ_SECRET].msg.read_secret.secret = nullable;
    r = &replies_[MSG_TYPE_GET_INFO].msg;
    r->get_info.info.handle = handle;
    fill_text(r->get_info.info.group_name, payload);
    r->get_info.info.permission_bounds = 0x1111222233334444ull;
    r->get_info.info.flags = 0x5555666677778888ull;
    r = &replies_[MSG_TYPE_NTLM_SERVER].msg;
    r->ntlm_server.result.success = 1;
    std::memcpy(r->ntlm_server.result.exported_key, challenge_.handle, sizeof challenge_.handle);
    r = &replies_[MSG_TYPE_HTTP_DIGEST_CLIENT].msg;
    fill_text(r->http_digest_client.result.cnonce, payload);
    fill_text(r->http_digest_client.result.response, payload);
    replies_[MSG_TYPE_EXPORT_BLOB].msg.export_blob.blob = nullable;
    replies_[MSG_TYPE_IMPORT_BLOB].msg.import_blob.updated_database = nullable;
    replies_[MSG_TYPE_RESET_DATABASE].msg.reset_database.updated_database = nullable;
    replies_[MSG_TYPE_HTTP_DIGEST_SERVER].msg.http_digest_server.auth_successful = 1;
    replies_[MSG_TYPE_DUMP_LOGS].msg.dump_logs.logs = nullable;
    replies_[MSG_TYPE_TEST_EQUAL].msg.test_equal.is_equal = 1;
    replies_[MSG_TYPE_SIGN].msg.sign.signature = nullable;
    replies_[MSG_TYPE_RSA_DECRYPT].msg.rsa_decrypt.cleartext = nullable;
    replies_[MSG_TYPE_READ_PUBKEY].msg.read_pubkey.pubkey = nullable;
    replies_[MSG_TYPE_LL_RSA_CRYPT].msg.ll_rsa_crypt.outtext = nullable;
}

std::vector<std::uint8_t> encode_request(msg_request& request) {
    std::uint32_t len = msg_calc_encoded_request_len(&request);
    std::vector<std::uint8_t> buf(len);
    // A length of 0 skips the encoder and returns an empty vector.
    if (len != 0) msg_encode_request(&request, len, buf.data());
    return buf;
}

std::vector<std::uint8_t> encode_reply(msg_reply& reply) {
    std::uint32_t len = msg_calc_encoded_reply_len(&reply);
    std::vector<std::uint8_t> buf(len);
    msg_encode_reply(&reply, len, buf.data());
    return buf;
}

}  // namespace vesk_test
