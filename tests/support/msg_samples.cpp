// Samples of every message record and their deep comparison, written against the record types
// themselves (not the schema table), so that a wrong table shows up as a difference.
#include "msg_samples.h"

#include <cstring>

namespace vesk_test {

namespace {

// Texts at their longest: N-1 characters and the NUL.
template <std::size_t N>
void fill_text(char (&text)[N], char seed) {
    for (std::size_t i = 0; i + 1 < N; ++i) text[i] = static_cast<char>('a' + (seed + i) % 26);
    text[N - 1] = '\0';
}

void fill_handle(vesk_handle& h, std::uint8_t seed) {
    for (std::size_t i = 0; i < sizeof h.handle; ++i) h.handle[i] = static_cast<std::uint8_t>(seed + 17 * i);
}

vesk_blob blob(SampleArena& arena, std::uint8_t seed) {
    vesk_blob b{};
    b.len = SAMPLE_BLOB_LEN + seed % 7;
    b.data = arena.bytes(b.len, seed);
    b._backptr = b.data;
    return b;
}

vesk_nullable_blob nullable_blob(SampleArena& arena, Nullables n, std::uint8_t seed) {
    if (n == Nullables::kNull) return {0, nullptr};
    vesk_nullable_blob b{};
    b.len = SAMPLE_BLOB_LEN + seed % 5;
    b.data = arena.bytes(b.len, seed);
    return b;
}

char* string(SampleArena& arena, char seed) {
    return arena.string(SAMPLE_STRING_LEN, seed);
}
char* nullable_string(SampleArena& arena, Nullables n, char seed) {
    return n == Nullables::kNull ? nullptr : arena.string(SAMPLE_STRING_LEN - 1, seed);
}

// Largest value that program 1 accepts, so that every enum sits at its bound.
constexpr std::uint32_t ENUM_MAX = 20;
constexpr std::uint64_t U64_SAMPLE = 0xf1e2d3c4b5a69788u;

// ---- Comparison ---------------------------------------------------------------------------------

class Diff {
public:
    void check(bool is_same, const char* what) {
        if (!is_same && first_.empty()) first_ = what;
    }
    std::string result() const { return first_; }

private:
    std::string first_;
};

bool same_bytes(const void* a, const void* b, std::size_t len) {
    return len == 0 || std::memcmp(a, b, len) == 0;
}

bool same(const vesk_handle& a, const vesk_handle& b) {
    return same_bytes(a.handle, b.handle, sizeof a.handle);
}
bool same(const vesk_blob& a, const vesk_blob& b) {
    return a.len == b.len && (a.data == nullptr) == (b.data == nullptr) &&
           (a.data == nullptr || same_bytes(a.data, b.data, a.len));
}
bool same(const vesk_nullable_blob& a, const vesk_nullable_blob& b) {
    return a.len == b.len && (a.data == nullptr) == (b.data == nullptr) &&
           (a.data == nullptr || same_bytes(a.data, b.data, a.len));
}
bool same_string(const char* a, const char* b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || std::strcmp(a, b) == 0);
}
template <std::size_t N>
bool same_text(const char (&a)[N], const char (&b)[N]) {
    return std::memchr(a, 0, N) != nullptr && std::memchr(b, 0, N) != nullptr && std::strcmp(a, b) == 0;
}
bool same(const vesk_handle_list* a, const vesk_handle_list* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->num == b->num && same_bytes(a->handles, b->handles, sizeof(vesk_handle) * a->num);
}

#define SAME(member) d.check(same(a.member, b.member), #member)
#define SAME_INT(member) d.check(a.member == b.member, #member)
#define SAME_STRING(member) d.check(same_string(a.member, b.member), #member)
#define SAME_TEXT(member) d.check(same_text(a.member, b.member), #member)

void compare(Diff& d, const vesk_ntlm_server_args& a, const vesk_ntlm_server_args& b) {
    d.check((a.server_challenge == nullptr) == (b.server_challenge == nullptr) &&
                (a.server_challenge == nullptr || same(*a.server_challenge, *b.server_challenge)),
            "args.server_challenge");
    SAME(nt_response);
    SAME(lm_response);
    SAME(username);
    SAME(domain_name);
    SAME(session_key);
    SAME_INT(negotiate_flags);
}

void compare(Diff& d, const vesk_http_digest_client_args& a, const vesk_http_digest_client_args& b) {
    SAME_STRING(algorithm);
    SAME_STRING(qop);
    SAME_STRING(username);
    SAME_STRING(realm);
    SAME_STRING(method);
    SAME_STRING(uri);
    SAME_STRING(nonce);
    SAME_STRING(nonce_count);
}

void compare(Diff& d, const vesk_http_digest_server_args& a, const vesk_http_digest_server_args& b) {
    SAME_STRING(response);
    SAME_STRING(algorithm);
    SAME_STRING(qop);
    SAME_STRING(username);
    SAME_STRING(realm);
    SAME_STRING(method);
    SAME_STRING(uri);
    SAME(nonce);
    SAME_STRING(cnonce);
    SAME_STRING(nonce_count);
}

template <typename T>
void compare_args(Diff& d, const T* a, const T* b) {
    d.check((a == nullptr) == (b == nullptr), "args");
    if (a != nullptr && b != nullptr) compare(d, *a, *b);
}

void compare(Diff& d, msg_type type, const msg_request_data& ra, const msg_request_data& rb) {
    switch (type) {
        case MSG_TYPE_INIT: {
            const request_init &a = ra.init, &b = rb.init;
            SAME(keyinput);
            SAME(database);
            break;
        }
        case MSG_TYPE_FEATURE_AVAILABLE: {
            const request_feature_available &a = ra.feature_available, &b = rb.feature_available;
            SAME_INT(feature);
            break;
        }
        case MSG_TYPE_STORE_SECRET: {
            const request_store_secret &a = ra.store_secret, &b = rb.store_secret;
            SAME_INT(permission_bounds);
            SAME_TEXT(group);
            SAME(secret);
            break;
        }
        case MSG_TYPE_GENERATE_SECRET: {
            const request_generate_secret &a = ra.generate_secret, &b = rb.generate_secret;
            SAME_INT(permission_bounds);
            SAME_TEXT(group);
            SAME_INT(type);
            SAME_INT(len);
            break;
        }
        case MSG_TYPE_DELETE_SECRETS: {
            const request_delete_secrets &a = ra.delete_secrets, &b = rb.delete_secrets;
            SAME(handles);
            break;
        }
        case MSG_TYPE_GET_LIST: {
            const request_get_list &a = ra.get_list, &b = rb.get_list;
            SAME_TEXT(matcher);
            break;
        }
        case MSG_TYPE_READ_SECRET: {
            const request_read_secret &a = ra.read_secret, &b = rb.read_secret;
            SAME(handle);
            break;
        }
        case MSG_TYPE_GET_INFO: {
            const request_get_info &a = ra.get_info, &b = rb.get_info;
            SAME(handle);
            break;
        }
        case MSG_TYPE_NTLM_SERVER: {
            const request_ntlm_server &a = ra.ntlm_server, &b = rb.ntlm_server;
            SAME(handle);
            compare_args(d, a.args, b.args);
            break;
        }
        case MSG_TYPE_HTTP_DIGEST_CLIENT: {
            const request_http_digest_client &a = ra.http_digest_client, &b = rb.http_digest_client;
            SAME(handle);
            compare_args(d, a.args, b.args);
            break;
        }
        case MSG_TYPE_IMPORT_BLOB: {
            const request_import_blob &a = ra.import_blob, &b = rb.import_blob;
            SAME(blob);
            SAME(handles);
            SAME_STRING(password);
            break;
        }
        case MSG_TYPE_RESET_DATABASE:
            d.check(ra.reset_database.dummy.dummy == rb.reset_database.dummy.dummy, "dummy");
            break;
        case MSG_TYPE_HTTP_DIGEST_SERVER: {
            const request_http_digest_server &a = ra.http_digest_server, &b = rb.http_digest_server;
            SAME(handle);
            compare_args(d, a.args, b.args);
            break;
        }
        case MSG_TYPE_EXPORT_BLOB: {
            const request_export_blob &a = ra.export_blob, &b = rb.export_blob;
            SAME_STRING(box_pw);
            SAME_STRING(enc_pw);
            break;
        }
        case MSG_TYPE_DUMP_LOGS:
            d.check(ra.dump_logs.dummy.dummy == rb.dump_logs.dummy.dummy, "dummy");
            break;
        case MSG_TYPE_KEEPALIVE:
            d.check(ra.keepalive.dummy.dummy == rb.keepalive.dummy.dummy, "dummy");
            break;
        case MSG_TYPE_TEST_EQUAL: {
            const request_test_equal &a = ra.test_equal, &b = rb.test_equal;
            SAME(handle);
            SAME(testee);
            break;
        }
        case MSG_TYPE_SIGN: {
            const request_sign &a = ra.sign, &b = rb.sign;
            SAME(handle);
            SAME(signee);
            SAME_INT(mode);
            break;
        }
        case MSG_TYPE_RSA_DECRYPT: {
            const request_rsa_decrypt &a = ra.rsa_decrypt, &b = rb.rsa_decrypt;
            SAME(handle);
            SAME(ciphertext);
            SAME_INT(mode);
            break;
        }
        case MSG_TYPE_READ_PUBKEY: {
            const request_read_pubkey &a = ra.read_pubkey, &b = rb.read_pubkey;
            SAME(handle);
            break;
        }
        case MSG_TYPE_LL_RSA_CRYPT: {
            const request_ll_rsa_crypt &a = ra.ll_rsa_crypt, &b = rb.ll_rsa_crypt;
            SAME(handle);
            SAME(intext);
            SAME_INT(padding);
            SAME_INT(rsa_crypt_mode);
            break;
        }
        default:
            d.check(false, "type outside the message types");
    }
}

void compare(Diff& d, msg_type type, const msg_reply_data& ra, const msg_reply_data& rb) {
    switch (type) {
        case MSG_TYPE_INIT:
            d.check(ra.init.dummy.dummy == rb.init.dummy.dummy, "dummy");
            break;
        case MSG_TYPE_FEATURE_AVAILABLE:
            d.check(ra.feature_available.is_available == rb.feature_available.is_available, "is_available");
            break;
        case MSG_TYPE_STORE_SECRET: {
            const reply_store_secret &a = ra.store_secret, &b = rb.store_secret;
            SAME(handle);
            SAME(updated_database);
            break;
        }
        case MSG_TYPE_GENERATE_SECRET: {
            const reply_generate_secret &a = ra.generate_secret, &b = rb.generate_secret;
            SAME(handle);
            SAME(updated_database);
            break;
        }
        case MSG_TYPE_DELETE_SECRETS: {
            const reply_delete_secrets &a = ra.delete_secrets, &b = rb.delete_secrets;
            SAME(updated_database);
            break;
        }
        case MSG_TYPE_GET_LIST: {
            const reply_get_list &a = ra.get_list, &b = rb.get_list;
            SAME(handles);
            break;
        }
        case MSG_TYPE_READ_SECRET: {
            const reply_read_secret &a = ra.read_secret, &b = rb.read_secret;
            SAME(secret);
            break;
        }
        case MSG_TYPE_GET_INFO: {
            const vesk_secret_info &a = ra.get_info.info, &b = rb.get_info.info;
            SAME(handle);
            SAME_TEXT(group_name);
            SAME_INT(permission_bounds);
            SAME_INT(flags);
            break;
        }
        case MSG_TYPE_NTLM_SERVER: {
            const vesk_ntlm_server_result &a = ra.ntlm_server.result, &b = rb.ntlm_server.result;
            SAME_INT(success);
            d.check(same_bytes(a.exported_key, b.exported_key, sizeof a.exported_key), "exported_key");
            break;
        }
        case MSG_TYPE_HTTP_DIGEST_CLIENT: {
            const vesk_http_digest_client_result &a = ra.http_digest_client.result,
                                                 &b = rb.http_digest_client.result;
            SAME_TEXT(cnonce);
            SAME_TEXT(response);
            break;
        }
        case MSG_TYPE_IMPORT_BLOB: {
            const reply_import_blob &a = ra.import_blob, &b = rb.import_blob;
            SAME(updated_database);
            break;
        }
        case MSG_TYPE_RESET_DATABASE: {
            const reply_reset_database &a = ra.reset_database, &b = rb.reset_database;
            SAME(updated_database);
            break;
        }
        case MSG_TYPE_HTTP_DIGEST_SERVER:
            d.check(ra.http_digest_server.auth_successful == rb.http_digest_server.auth_successful,
                    "auth_successful");
            break;
        case MSG_TYPE_EXPORT_BLOB: {
            const reply_export_blob &a = ra.export_blob, &b = rb.export_blob;
            SAME(blob);
            break;
        }
        case MSG_TYPE_DUMP_LOGS: {
            const reply_dump_logs &a = ra.dump_logs, &b = rb.dump_logs;
            SAME(logs);
            break;
        }
        case MSG_TYPE_KEEPALIVE:
            d.check(ra.keepalive.dummy.dummy == rb.keepalive.dummy.dummy, "dummy");
            break;
        case MSG_TYPE_TEST_EQUAL:
            d.check(ra.test_equal.is_equal == rb.test_equal.is_equal, "is_equal");
            break;
        case MSG_TYPE_SIGN: {
            const reply_sign &a = ra.sign, &b = rb.sign;
            SAME(signature);
            break;
        }
        case MSG_TYPE_RSA_DECRYPT: {
            const reply_rsa_decrypt &a = ra.rsa_decrypt, &b = rb.rsa_decrypt;
            SAME(cleartext);
            break;
        }
        case MSG_TYPE_READ_PUBKEY: {
            const reply_read_pubkey &a = ra.read_pubkey, &b = rb.read_pubkey;
            SAME(pubkey);
            break;
        }
        case MSG_TYPE_LL_RSA_CRYPT: {
            const reply_ll_rsa_crypt &a = ra.ll_rsa_crypt, &b = rb.ll_rsa_crypt;
            SAME(outtext);
            break;
        }
        default:
            d.check(false, "type outside the message types");
    }
}

#undef SAME
#undef SAME_INT
#undef SAME_STRING
#undef SAME_TEXT

}  // namespace

std::uint8_t* SampleArena::block(std::size_t len) {
    blocks_.push_back(std::make_unique<std::uint8_t[]>(len != 0 ? len : 1));  // zero-filled
    return blocks_.back().get();
}

std::uint8_t* SampleArena::bytes(std::size_t len, std::uint8_t seed) {
    std::uint8_t* b = block(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + 31 * i);
    return b;
}

char* SampleArena::string(std::size_t len, char seed) {
    auto* s = reinterpret_cast<char*>(block(len + 1));
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(' ' + (seed + i) % 95);
    return s;
}

vesk_handle_list* SampleArena::handles(std::uint32_t num, std::uint8_t seed) {
    auto* list =
        reinterpret_cast<vesk_handle_list*>(block(sizeof(vesk_handle_list) + num * sizeof(vesk_handle)));
    list->num = num;
    for (std::uint32_t i = 0; i < num; ++i)
        fill_handle(list->handles[i], static_cast<std::uint8_t>(seed + i));
    return list;
}

msg_request sample_request(msg_type type, Nullables n, SampleArena& arena) {
    msg_request r{};
    r.type = type;
    msg_request_data& m = r.msg;
    switch (type) {
        case MSG_TYPE_INIT:
            m.init.keyinput = nullable_blob(arena, n, 1);
            m.init.database = nullable_blob(arena, n, 2);
            break;
        case MSG_TYPE_FEATURE_AVAILABLE:
            m.feature_available.feature = ENUM_MAX;
            break;
        case MSG_TYPE_STORE_SECRET:
            m.store_secret.permission_bounds = U64_SAMPLE;
            fill_text(m.store_secret.group, 3);
            m.store_secret.secret = blob(arena, 4);
            break;
        case MSG_TYPE_GENERATE_SECRET:
            m.generate_secret.permission_bounds = U64_SAMPLE;
            fill_text(m.generate_secret.group, 5);
            m.generate_secret.type = ENUM_MAX;
            m.generate_secret.len = 0xfedcba98u;
            break;
        case MSG_TYPE_DELETE_SECRETS:
            m.delete_secrets.handles = arena.handles(SAMPLE_HANDLE_COUNT, 6);
            break;
        case MSG_TYPE_GET_LIST:
            fill_text(m.get_list.matcher, 7);
            break;
        case MSG_TYPE_READ_SECRET:
            fill_handle(m.read_secret.handle, 8);
            break;
        case MSG_TYPE_GET_INFO:
            fill_handle(m.get_info.handle, 9);
            break;
        case MSG_TYPE_NTLM_SERVER: {
            fill_handle(m.ntlm_server.handle, 10);
            auto* args = arena.make<vesk_ntlm_server_args>();
            args->server_challenge = arena.make<vesk_handle>();
            fill_handle(*args->server_challenge, 11);
            args->nt_response = nullable_blob(arena, n, 12);
            args->lm_response = nullable_blob(arena, n, 13);
            args->username = blob(arena, 14);
            args->domain_name = nullable_blob(arena, n, 15);
            args->session_key = nullable_blob(arena, n, 16);
            args->negotiate_flags = 0xa0b0c0d0u;
            m.ntlm_server.args = args;
            break;
        }
        case MSG_TYPE_HTTP_DIGEST_CLIENT: {
            fill_handle(m.http_digest_client.handle, 17);
            auto* args = arena.make<vesk_http_digest_client_args>();
            args->algorithm = nullable_string(arena, n, 'a');
            args->qop = nullable_string(arena, n, 'b');
            args->username = string(arena, 'c');
            args->realm = string(arena, 'd');
            args->method = string(arena, 'e');
            args->uri = string(arena, 'f');
            args->nonce = string(arena, 'g');
            args->nonce_count = nullable_string(arena, n, 'h');
            m.http_digest_client.args = args;
            break;
        }
        case MSG_TYPE_IMPORT_BLOB:
            m.import_blob.blob = blob(arena, 18);
            m.import_blob.handles = n == Nullables::kNull ? nullptr : arena.handles(SAMPLE_HANDLE_COUNT, 19);
            m.import_blob.password = nullable_string(arena, n, 'i');
            break;
        case MSG_TYPE_RESET_DATABASE:
        case MSG_TYPE_DUMP_LOGS:
        case MSG_TYPE_KEEPALIVE:
            break;  // `dummy` stays 0
        case MSG_TYPE_HTTP_DIGEST_SERVER: {
            fill_handle(m.http_digest_server.handle, 20);
            auto* args = arena.make<vesk_http_digest_server_args>();
            args->response = string(arena, 'j');
            args->algorithm = nullable_string(arena, n, 'k');
            args->qop = nullable_string(arena, n, 'l');
            args->username = string(arena, 'm');
            args->realm = string(arena, 'n');
            args->method = string(arena, 'o');
            args->uri = string(arena, 'p');
            fill_handle(args->nonce, 21);
            args->cnonce = nullable_string(arena, n, 'q');
            args->nonce_count = nullable_string(arena, n, 'r');
            m.http_digest_server.args = args;
            break;
        }
        case MSG_TYPE_EXPORT_BLOB:
            m.export_blob.box_pw = nullable_string(arena, n, 's');
            m.export_blob.enc_pw = nullable_string(arena, n, 't');
            break;
        case MSG_TYPE_TEST_EQUAL:
            fill_handle(m.test_equal.handle, 22);
            m.test_equal.testee = blob(arena, 23);
            break;
        case MSG_TYPE_SIGN:
            fill_handle(m.sign.handle, 24);
            m.sign.signee = blob(arena, 25);
            m.sign.mode = ENUM_MAX;
            break;
        case MSG_TYPE_RSA_DECRYPT:
            fill_handle(m.rsa_decrypt.handle, 26);
            m.rsa_decrypt.ciphertext = blob(arena, 27);
            m.rsa_decrypt.mode = ENUM_MAX - 1;
            break;
        case MSG_TYPE_READ_PUBKEY:
            fill_handle(m.read_pubkey.handle, 28);
            break;
        case MSG_TYPE_LL_RSA_CRYPT:
            fill_handle(m.ll_rsa_crypt.handle, 29);
            m.ll_rsa_crypt.intext = blob(arena, 30);
            m.ll_rsa_crypt.padding = 0x01020304u;
            m.ll_rsa_crypt.rsa_crypt_mode = ENUM_MAX;
            break;
        default:
            break;
    }
    return r;
}

msg_reply sample_reply(msg_type type, Nullables n, SampleArena& arena) {
    msg_reply r{};
    r.result = {ENUM_MAX, 0x89abcdefu};
    r.type = type;
    msg_reply_data& m = r.msg;
    switch (type) {
        case MSG_TYPE_INIT:
        case MSG_TYPE_KEEPALIVE:
            break;  // `dummy` stays 0
        case MSG_TYPE_FEATURE_AVAILABLE:
            m.feature_available.is_available = 1;
            break;
        case MSG_TYPE_STORE_SECRET:
            fill_handle(m.store_secret.handle, 31);
            m.store_secret.updated_database = nullable_blob(arena, n, 32);
            break;
        case MSG_TYPE_GENERATE_SECRET:
            fill_handle(m.generate_secret.handle, 33);
            m.generate_secret.updated_database = nullable_blob(arena, n, 34);
            break;
        case MSG_TYPE_DELETE_SECRETS:
            m.delete_secrets.updated_database = nullable_blob(arena, n, 35);
            break;
        case MSG_TYPE_GET_LIST:
            m.get_list.handles = n == Nullables::kNull ? nullptr : arena.handles(SAMPLE_HANDLE_COUNT, 36);
            break;
        case MSG_TYPE_READ_SECRET:
            m.read_secret.secret = nullable_blob(arena, n, 37);
            break;
        case MSG_TYPE_GET_INFO:
            fill_handle(m.get_info.info.handle, 38);
            fill_text(m.get_info.info.group_name, 39);
            m.get_info.info.permission_bounds = U64_SAMPLE;
            m.get_info.info.flags = ~U64_SAMPLE;
            break;
        case MSG_TYPE_NTLM_SERVER:
            m.ntlm_server.result.success = 1;
            for (std::size_t i = 0; i < sizeof m.ntlm_server.result.exported_key; ++i)
                m.ntlm_server.result.exported_key[i] = static_cast<std::uint8_t>(0xf0 - i);
            break;
        case MSG_TYPE_HTTP_DIGEST_CLIENT:
            fill_text(m.http_digest_client.result.cnonce, 40);
            fill_text(m.http_digest_client.result.response, 41);
            break;
        case MSG_TYPE_IMPORT_BLOB:
            m.import_blob.updated_database = nullable_blob(arena, n, 42);
            break;
        case MSG_TYPE_RESET_DATABASE:
            m.reset_database.updated_database = nullable_blob(arena, n, 43);
            break;
        case MSG_TYPE_HTTP_DIGEST_SERVER:
            m.http_digest_server.auth_successful = 1;
            break;
        case MSG_TYPE_EXPORT_BLOB:
            m.export_blob.blob = nullable_blob(arena, n, 44);
            break;
        case MSG_TYPE_DUMP_LOGS:
            m.dump_logs.logs = nullable_blob(arena, n, 45);
            break;
        case MSG_TYPE_TEST_EQUAL:
            m.test_equal.is_equal = 1;
            break;
        case MSG_TYPE_SIGN:
            m.sign.signature = nullable_blob(arena, n, 46);
            break;
        case MSG_TYPE_RSA_DECRYPT:
            m.rsa_decrypt.cleartext = nullable_blob(arena, n, 47);
            break;
        case MSG_TYPE_READ_PUBKEY:
            m.read_pubkey.pubkey = nullable_blob(arena, n, 48);
            break;
        case MSG_TYPE_LL_RSA_CRYPT:
            m.ll_rsa_crypt.outtext = nullable_blob(arena, n, 49);
            break;
        default:
            break;
    }
    return r;
}

std::string request_difference(const msg_request& a, const msg_request& b) {
    Diff d;
    d.check(a.type == b.type, "type");
    if (a.type == b.type) compare(d, a.type, a.msg, b.msg);
    return d.result();
}

std::string reply_difference(const msg_reply& a, const msg_reply& b) {
    Diff d;
    d.check(a.result.result == b.result.result, "result.result");
    d.check(a.result.backoff_seconds == b.result.backoff_seconds, "result.backoff_seconds");
    d.check(a.type == b.type, "type");
    if (a.type == b.type) compare(d, a.type, a.msg, b.msg);
    return d.result();
}

}  // namespace vesk_test
