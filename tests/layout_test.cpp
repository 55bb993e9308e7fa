// The records' layout on the 32-bit target: every record's size and every member's offset and
// size as the daemon and its clients agree on them, in memory and in the schema table. On a
// 64-bit host the numbers do not apply (pointers widen) and the tests skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal.h"
#include "veskutils/schema.h"

namespace {

constexpr bool IS_32_BIT = sizeof(void*) == 4;
constexpr const char* SKIP_64_BIT =
    "the agreed layout is the 32-bit target's; on this host pointers are wider and the table "
    "follows the host (run this test on the target, e.g. under qemu for mips and mipsel)";

struct RecordSize {
    const char* name;
    std::uint32_t size;    // on the target
    std::uint32_t actual;  // sizeof on this build
    std::uint32_t align;   // 0: not part of the agreement
    std::uint32_t actual_align;
};

#define RECORD(T, size)                                         \
    RecordSize {                                                \
#T, size, static_cast < std::uint32_t>(sizeof(T)), 0, 0 \
    }
#define ALIGNED_RECORD(T, size, align)                                                                     \
    RecordSize {                                                                                           \
#T, size, static_cast < std::uint32_t>(sizeof(T)), align, static_cast < std::uint32_t>(alignof(T)) \
    }

// vesk_handle_list's size is its header; the handles follow it.
const RecordSize RECORD_SIZES[] = {
    RECORD(empty, 1),
    RECORD(vesk_handle, 16),
    RECORD(vesk_nullable_blob, 8),
    RECORD(vesk_blob, 12),
    RECORD(vesk_handle_list, 8),
    RECORD(vesk_secret_info, 72),
    RECORD(vesk_ntlm_server_args, 52),
    RECORD(vesk_ntlm_server_result, 17),
    RECORD(vesk_http_digest_client_args, 32),
    RECORD(vesk_http_digest_client_result, 146),
    RECORD(vesk_http_digest_server_args, 52),
    RECORD(vesk_chap_client_args, 12),
    RECORD(vesk_chap_client_result, 16),
    RECORD(vesk_return, 8),
    RECORD(request_init, 16),
    RECORD(request_feature_available, 4),
    RECORD(request_store_secret, 56),
    RECORD(request_generate_secret, 56),
    RECORD(request_delete_secrets, 4),
    RECORD(request_get_list, 33),
    RECORD(request_read_secret, 16),
    RECORD(request_get_info, 16),
    RECORD(request_ntlm_server, 20),
    RECORD(request_http_digest_client, 20),
    RECORD(request_export_blob, 8),
    RECORD(request_import_blob, 20),
    RECORD(request_reset_database, 1),
    RECORD(request_http_digest_server, 20),
    RECORD(request_dump_logs, 1),
    RECORD(request_keepalive, 1),
    RECORD(request_test_equal, 28),
    RECORD(request_sign, 32),
    RECORD(request_rsa_decrypt, 32),
    RECORD(request_read_pubkey, 16),
    RECORD(request_ll_rsa_crypt, 36),
    ALIGNED_RECORD(msg_request_data, 56, 8),
    RECORD(msg_request, 64),
    RECORD(reply_init, 1),
    RECORD(reply_feature_available, 1),
    RECORD(reply_store_secret, 24),
    RECORD(reply_generate_secret, 24),
    RECORD(reply_delete_secrets, 8),
    RECORD(reply_get_list, 4),
    RECORD(reply_read_secret, 8),
    RECORD(reply_get_info, 72),
    RECORD(reply_ntlm_server, 17),
    RECORD(reply_http_digest_client, 146),
    RECORD(reply_export_blob, 8),
    RECORD(reply_import_blob, 8),
    RECORD(reply_reset_database, 8),
    RECORD(reply_http_digest_server, 1),
    RECORD(reply_dump_logs, 8),
    RECORD(reply_keepalive, 1),
    RECORD(reply_test_equal, 1),
    RECORD(reply_sign, 8),
    RECORD(reply_rsa_decrypt, 8),
    RECORD(reply_read_pubkey, 8),
    RECORD(reply_ll_rsa_crypt, 8),
    ALIGNED_RECORD(msg_reply_data, 152, 8),
    RECORD(msg_reply, 168),
};

struct MemberLayout {
    const char* type_name;
    const char* member_name;
    std::uint32_t offset;  // on the target
    std::uint32_t size;    // on the target; one element for the inline array
    std::uint32_t actual_offset;
    std::uint32_t actual_size;
};

#define MEMBER(T, m, offset, size)                                          \
    MemberLayout {                                                          \
#T, #m, offset, size, static_cast < std::uint32_t>(offsetof(T, m)), \
            static_cast < std::uint32_t>(sizeof(T::m))                      \
    }

const MemberLayout MEMBERS[] = {
    MEMBER(empty, dummy, 0, 1),
    MEMBER(vesk_handle, handle, 0, 16),
    MEMBER(vesk_nullable_blob, len, 0, 4),
    MEMBER(vesk_nullable_blob, data, 4, 4),
    MEMBER(vesk_blob, _backptr, 0, 4),
    MEMBER(vesk_blob, len, 4, 4),
    MEMBER(vesk_blob, data, 8, 4),
    MEMBER(vesk_handle_list, _backptr, 0, 4),
    MEMBER(vesk_handle_list, num, 4, 4),
    MemberLayout{"vesk_handle_list", "handles", 8, 16,
                 static_cast<std::uint32_t>(offsetof(vesk_handle_list, handles)),
                 static_cast<std::uint32_t>(sizeof(vesk_handle_list::handles[0]))},
    MEMBER(vesk_secret_info, handle, 0, 16),
    MEMBER(vesk_secret_info, group_name, 16, 33),
    MEMBER(vesk_secret_info, permission_bounds, 56, 8),
    MEMBER(vesk_secret_info, flags, 64, 8),
    MEMBER(vesk_ntlm_server_args, server_challenge, 0, 4),
    MEMBER(vesk_ntlm_server_args, nt_response, 4, 8),
    MEMBER(vesk_ntlm_server_args, lm_response, 12, 8),
    MEMBER(vesk_ntlm_server_args, username, 20, 12),
    MEMBER(vesk_ntlm_server_args, domain_name, 32, 8),
    MEMBER(vesk_ntlm_server_args, session_key, 40, 8),
    MEMBER(vesk_ntlm_server_args, negotiate_flags, 48, 4),
    MEMBER(vesk_ntlm_server_result, success, 0, 1),
    MEMBER(vesk_ntlm_server_result, exported_key, 1, 16),
    MEMBER(vesk_http_digest_client_args, algorithm, 0, 4),
    MEMBER(vesk_http_digest_client_args, qop, 4, 4),
    MEMBER(vesk_http_digest_client_args, username, 8, 4),
    MEMBER(vesk_http_digest_client_args, realm, 12, 4),
    MEMBER(vesk_http_digest_client_args, method, 16, 4),
    MEMBER(vesk_http_digest_client_args, uri, 20, 4),
    MEMBER(vesk_http_digest_client_args, nonce, 24, 4),
    MEMBER(vesk_http_digest_client_args, nonce_count, 28, 4),
    MEMBER(vesk_http_digest_client_result, cnonce, 0, 17),
    MEMBER(vesk_http_digest_client_result, response, 17, 129),
    MEMBER(vesk_http_digest_server_args, response, 0, 4),
    MEMBER(vesk_http_digest_server_args, algorithm, 4, 4),
    MEMBER(vesk_http_digest_server_args, qop, 8, 4),
    MEMBER(vesk_http_digest_server_args, username, 12, 4),
    MEMBER(vesk_http_digest_server_args, realm, 16, 4),
    MEMBER(vesk_http_digest_server_args, method, 20, 4),
    MEMBER(vesk_http_digest_server_args, uri, 24, 4),
    MEMBER(vesk_http_digest_server_args, nonce, 28, 16),
    MEMBER(vesk_http_digest_server_args, cnonce, 44, 4),
    MEMBER(vesk_http_digest_server_args, nonce_count, 48, 4),
    MEMBER(vesk_chap_client_args, id, 0, 4),
    MEMBER(vesk_chap_client_args, challenge, 4, 4),
    MEMBER(vesk_chap_client_args, challenge_len, 8, 4),
    MEMBER(vesk_chap_client_result, response, 0, 16),
    MEMBER(vesk_return, result, 0, 4),
    MEMBER(vesk_return, backoff_seconds, 4, 4),

    MEMBER(request_init, keyinput, 0, 8),
    MEMBER(request_init, database, 8, 8),
    MEMBER(request_feature_available, feature, 0, 4),
    MEMBER(request_store_secret, permission_bounds, 0, 8),
    MEMBER(request_store_secret, group, 8, 33),
    MEMBER(request_store_secret, secret, 44, 12),
    MEMBER(request_generate_secret, permission_bounds, 0, 8),
    MEMBER(request_generate_secret, group, 8, 33),
    MEMBER(request_generate_secret, type, 44, 4),
    MEMBER(request_generate_secret, len, 48, 4),
    MEMBER(request_delete_secrets, handles, 0, 4),
    MEMBER(request_get_list, matcher, 0, 33),
    MEMBER(request_read_secret, handle, 0, 16),
    MEMBER(request_get_info, handle, 0, 16),
    MEMBER(request_ntlm_server, handle, 0, 16),
    MEMBER(request_ntlm_server, args, 16, 4),
    MEMBER(request_http_digest_client, handle, 0, 16),
    MEMBER(request_http_digest_client, args, 16, 4),
    MEMBER(request_export_blob, box_pw, 0, 4),
    MEMBER(request_export_blob, enc_pw, 4, 4),
    MEMBER(request_import_blob, blob, 0, 12),
    MEMBER(request_import_blob, handles, 12, 4),
    MEMBER(request_import_blob, password, 16, 4),
    MEMBER(request_reset_database, dummy, 0, 1),
    MEMBER(request_http_digest_server, handle, 0, 16),
    MEMBER(request_http_digest_server, args, 16, 4),
    MEMBER(request_dump_logs, dummy, 0, 1),
    MEMBER(request_keepalive, dummy, 0, 1),
    MEMBER(request_test_equal, handle, 0, 16),
    MEMBER(request_test_equal, testee, 16, 12),
    MEMBER(request_sign, handle, 0, 16),
    MEMBER(request_sign, signee, 16, 12),
    MEMBER(request_sign, mode, 28, 4),
    MEMBER(request_rsa_decrypt, handle, 0, 16),
    MEMBER(request_rsa_decrypt, ciphertext, 16, 12),
    MEMBER(request_rsa_decrypt, mode, 28, 4),
    MEMBER(request_read_pubkey, handle, 0, 16),
    MEMBER(request_ll_rsa_crypt, handle, 0, 16),
    MEMBER(request_ll_rsa_crypt, intext, 16, 12),
    MEMBER(request_ll_rsa_crypt, padding, 28, 4),
    MEMBER(request_ll_rsa_crypt, rsa_crypt_mode, 32, 4),
    MEMBER(msg_request_data, init, 0, 16),
    MEMBER(msg_request_data, feature_available, 0, 4),
    MEMBER(msg_request_data, store_secret, 0, 56),
    MEMBER(msg_request_data, generate_secret, 0, 56),
    MEMBER(msg_request_data, delete_secrets, 0, 4),
    MEMBER(msg_request_data, get_list, 0, 33),
    MEMBER(msg_request_data, read_secret, 0, 16),
    MEMBER(msg_request_data, get_info, 0, 16),
    MEMBER(msg_request_data, ntlm_server, 0, 20),
    MEMBER(msg_request_data, http_digest_client, 0, 20),
    MEMBER(msg_request_data, export_blob, 0, 8),
    MEMBER(msg_request_data, import_blob, 0, 20),
    MEMBER(msg_request_data, reset_database, 0, 1),
    MEMBER(msg_request_data, http_digest_server, 0, 20),
    MEMBER(msg_request_data, dump_logs, 0, 1),
    MEMBER(msg_request_data, keepalive, 0, 1),
    MEMBER(msg_request_data, test_equal, 0, 28),
    MEMBER(msg_request_data, sign, 0, 32),
    MEMBER(msg_request_data, rsa_decrypt, 0, 32),
    MEMBER(msg_request_data, read_pubkey, 0, 16),
    MEMBER(msg_request_data, ll_rsa_crypt, 0, 36),
    MEMBER(msg_request, type, 0, 4),
    MEMBER(msg_request, fn_free, 4, 4),
    MEMBER(msg_request, msg, 8, 56),

    MEMBER(reply_init, dummy, 0, 1),
    MEMBER(reply_feature_available, is_available, 0, 1),
    MEMBER(reply_store_secret, handle, 0, 16),
    MEMBER(reply_store_secret, updated_database, 16, 8),
    MEMBER(reply_generate_secret, handle, 0, 16),
    MEMBER(reply_generate_secret, updated_database, 16, 8),
    MEMBER(reply_delete_secrets, updated_database, 0, 8),
    MEMBER(reply_get_list, handles, 0, 4),
    MEMBER(reply_read_secret, secret, 0, 8),
    MEMBER(reply_get_info, info, 0, 72),
    MEMBER(reply_ntlm_server, result, 0, 17),
    MEMBER(reply_http_digest_client, result, 0, 146),
    MEMBER(reply_export_blob, blob, 0, 8),
    MEMBER(reply_import_blob, updated_database, 0, 8),
    MEMBER(reply_reset_database, updated_database, 0, 8),
    MEMBER(reply_http_digest_server, auth_successful, 0, 1),
    MEMBER(reply_dump_logs, logs, 0, 8),
    MEMBER(reply_keepalive, dummy, 0, 1),
    MEMBER(reply_test_equal, is_equal, 0, 1),
    MEMBER(reply_sign, signature, 0, 8),
    MEMBER(reply_rsa_decrypt, cleartext, 0, 8),
    MEMBER(reply_read_pubkey, pubkey, 0, 8),
    MEMBER(reply_ll_rsa_crypt, outtext, 0, 8),
    MEMBER(msg_reply_data, init, 0, 1),
    MEMBER(msg_reply_data, feature_available, 0, 1),
    MEMBER(msg_reply_data, store_secret, 0, 24),
    MEMBER(msg_reply_data, generate_secret, 0, 24),
    MEMBER(msg_reply_data, delete_secrets, 0, 8),
    MEMBER(msg_reply_data, get_list, 0, 4),
    MEMBER(msg_reply_data, read_secret, 0, 8),
    MEMBER(msg_reply_data, get_info, 0, 72),
    MEMBER(msg_reply_data, ntlm_server, 0, 17),
    MEMBER(msg_reply_data, http_digest_client, 0, 146),
    MEMBER(msg_reply_data, export_blob, 0, 8),
    MEMBER(msg_reply_data, import_blob, 0, 8),
    MEMBER(msg_reply_data, reset_database, 0, 8),
    MEMBER(msg_reply_data, http_digest_server, 0, 1),
    MEMBER(msg_reply_data, dump_logs, 0, 8),
    MEMBER(msg_reply_data, keepalive, 0, 1),
    MEMBER(msg_reply_data, test_equal, 0, 1),
    MEMBER(msg_reply_data, sign, 0, 8),
    MEMBER(msg_reply_data, rsa_decrypt, 0, 8),
    MEMBER(msg_reply_data, read_pubkey, 0, 8),
    MEMBER(msg_reply_data, ll_rsa_crypt, 0, 8),
    MEMBER(msg_reply, result, 0, 8),
    MEMBER(msg_reply, fn_free, 8, 4),
    MEMBER(msg_reply, type, 12, 4),
    MEMBER(msg_reply, msg, 16, 152),
};

#undef RECORD
#undef ALIGNED_RECORD
#undef MEMBER

// The table's record for `member` of `type`, or nullptr.
const schema_record* find_record(std::string_view type, std::string_view member) {
    for (const schema_record& r : vesk::schema_table) {
        if (r.type_name != nullptr && r.member_name != nullptr && type == r.type_name &&
            member == r.member_name)
            return &r;
    }
    return nullptr;
}

// The number of the first record of type `name`, 0 if none.
std::uint32_t type_number(std::string_view name) {
    for (std::uint32_t n = 1; n <= vesk::SCHEMA_RECORD_COUNT; ++n) {
        const char* type_name = vesk::schema_table[n - 1].type_name;
        if (type_name != nullptr && name == type_name) return n;
    }
    return 0;
}

// The numbers are the 32-bit target's: elsewhere every test skips, saying why.
class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IS_32_BIT) GTEST_SKIP() << SKIP_64_BIT;
    }
};

TEST_F(Layout, RecordsHaveTheTargetSizes) {
    for (const RecordSize& r : RECORD_SIZES) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.size, r.actual);
        if (r.align != 0) {
            EXPECT_EQ(r.align, r.actual_align);
        }
    }
}

TEST_F(Layout, MembersLieAtTheTargetOffsets) {
    for (const MemberLayout& m : MEMBERS) {
        SCOPED_TRACE(std::string(m.type_name) + "." + m.member_name);
        EXPECT_EQ(m.offset, m.actual_offset);
        EXPECT_EQ(m.size, m.actual_size);
    }
}

TEST_F(Layout, SchemaTableHoldsTheTargetLayout) {
    for (const MemberLayout& m : MEMBERS) {
        SCOPED_TRACE(std::string(m.type_name) + "." + m.member_name);
        const schema_record* r = find_record(m.type_name, m.member_name);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(m.offset, r->u.m.member_offset);
        EXPECT_EQ(m.size, r->u.m.member_size);
    }
    // Every record type's terminator holds its size (the unions have none).
    for (const RecordSize& s : RECORD_SIZES) {
        if (std::string_view(s.name).ends_with("_data")) continue;
        SCOPED_TRACE(s.name);
        const std::optional<std::uint32_t> size =
            vesk::schema_walk::record_size(vesk::SCHEMA_TABLE, type_number(s.name));
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(s.size, *size);
    }
}

}  // namespace
