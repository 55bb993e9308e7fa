// The schema table against the agreed description: every record's flags, names, counts,
// references and program bytes, and member offsets and sizes against the compiler's layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "veskutils/schema.h"

namespace {

struct Row {
    const char* type_name;  // nullptr: a program record
    const char* member_name;
    std::uint32_t flags;
    std::uint32_t count;
    std::uint32_t type_ref;
    std::uint32_t program_ref;
    std::size_t offset;
    std::size_t size;
};

// Offsets and sizes come from the host compiler; the 32-bit numbers are layout_test's.
#define MEMBER(T, m, flags, count, type_ref, program_ref)                         \
    Row {                                                                         \
#T, #m, flags, count, type_ref, program_ref, offsetof(T, m), sizeof(T::m) \
    }
#define END(T)                                             \
    Row {                                                  \
#T, "__struct_padding", 0x1, 0, 0, 0, sizeof(T), 0 \
    }
#define ELEMENT(name)                         \
    Row {                                     \
        name, "__array", 0x401, 0, 0, 0, 0, 1 \
    }
#define PROGRAM(flags)                         \
    Row {                                      \
        nullptr, nullptr, flags, 0, 0, 0, 0, 0 \
    }

const std::vector<Row>& expected_rows() {
    static const std::vector<Row> rows = {
        // 1
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 4
        MEMBER(empty, dummy, 0x3, 0, 0, 0),
        END(empty),
        // 6
        ELEMENT("__array_vesk_nullable_blob_data"),
        // 7
        MEMBER(vesk_nullable_blob, len, 0x200, 0, 0, 0),
        MEMBER(vesk_nullable_blob, data, 0x2801, 0, 6, 0),
        END(vesk_nullable_blob),
        // 10
        MEMBER(request_init, keyinput, 0x0, 0, 7, 0),
        MEMBER(request_init, database, 0x1, 0, 7, 0),
        END(request_init),
        // 13
        MEMBER(request_feature_available, feature, 0x1, 0, 0, 1),
        END(request_feature_available),
        // 15
        ELEMENT("__array_vesk_blob_data"),
        // 16
        MEMBER(vesk_blob, _backptr, 0x4, 0, 0, 0),
        MEMBER(vesk_blob, len, 0x200, 0, 0, 0),
        MEMBER(vesk_blob, data, 0x801, 0, 15, 0),
        END(vesk_blob),
        // 20
        MEMBER(request_store_secret, permission_bounds, 0x0, 0, 0, 0),
        MEMBER(request_store_secret, group, 0x4000, 0, 0, 0),
        MEMBER(request_store_secret, secret, 0x1, 0, 16, 0),
        END(request_store_secret),
        // 24
        MEMBER(vesk_handle, handle, 0x1, 16, 0, 0),
        END(vesk_handle),
        // 26: the inline array is described by one 16-byte element
        MEMBER(vesk_handle_list, _backptr, 0x4, 0, 0, 0),
        MEMBER(vesk_handle_list, num, 0x200, 0, 0, 0),
        Row{"vesk_handle_list", "handles", 0x400, 0, 24, 0, offsetof(vesk_handle_list, handles), 16},
        END(vesk_handle_list),
        // 30
        MEMBER(request_delete_secrets, handles, 0x801, 0, 26, 0),
        END(request_delete_secrets),
        // 32
        MEMBER(request_get_list, matcher, 0x4001, 0, 0, 0),
        END(request_get_list),
        // 34
        MEMBER(request_read_secret, handle, 0x1, 0, 24, 0),
        END(request_read_secret),
        // 36
        MEMBER(request_generate_secret, permission_bounds, 0x0, 0, 0, 0),
        MEMBER(request_generate_secret, group, 0x4000, 0, 0, 0),
        MEMBER(request_generate_secret, type, 0x0, 0, 0, 1),
        MEMBER(request_generate_secret, len, 0x0, 0, 0, 0),
        END(request_generate_secret),
        // 41
        MEMBER(request_get_info, handle, 0x1, 0, 24, 0),
        END(request_get_info),
        // 43
        MEMBER(vesk_ntlm_server_args, server_challenge, 0x800, 0, 24, 0),
        MEMBER(vesk_ntlm_server_args, nt_response, 0x0, 0, 7, 0),
        MEMBER(vesk_ntlm_server_args, lm_response, 0x0, 0, 7, 0),
        MEMBER(vesk_ntlm_server_args, username, 0x0, 0, 16, 0),
        MEMBER(vesk_ntlm_server_args, domain_name, 0x0, 0, 7, 0),
        MEMBER(vesk_ntlm_server_args, session_key, 0x0, 0, 7, 0),
        MEMBER(vesk_ntlm_server_args, negotiate_flags, 0x1, 0, 0, 0),
        END(vesk_ntlm_server_args),
        // 51
        MEMBER(request_ntlm_server, handle, 0x0, 0, 24, 0),
        MEMBER(request_ntlm_server, args, 0x801, 0, 43, 0),
        END(request_ntlm_server),
        // 54
        MEMBER(request_sign, handle, 0x0, 0, 24, 0),
        MEMBER(request_sign, signee, 0x0, 0, 16, 0),
        MEMBER(request_sign, mode, 0x1, 0, 0, 1),
        END(request_sign),
        // 58
        MEMBER(request_rsa_decrypt, handle, 0x0, 0, 24, 0),
        MEMBER(request_rsa_decrypt, ciphertext, 0x0, 0, 16, 0),
        MEMBER(request_rsa_decrypt, mode, 0x1, 0, 0, 1),
        END(request_rsa_decrypt),
        // 62
        MEMBER(request_read_pubkey, handle, 0x1, 0, 24, 0),
        END(request_read_pubkey),
        // 64
        MEMBER(request_ll_rsa_crypt, handle, 0x0, 0, 24, 0),
        MEMBER(request_ll_rsa_crypt, intext, 0x0, 0, 16, 0),
        MEMBER(request_ll_rsa_crypt, padding, 0x0, 0, 0, 0),
        MEMBER(request_ll_rsa_crypt, rsa_crypt_mode, 0x1, 0, 0, 1),
        END(request_ll_rsa_crypt),
        // 69
        MEMBER(vesk_http_digest_client_args, algorithm, 0x3000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, qop, 0x3000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, username, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, realm, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, method, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, uri, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, nonce, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_client_args, nonce_count, 0x3001, 0, 0, 0),
        END(vesk_http_digest_client_args),
        // 78
        MEMBER(request_http_digest_client, handle, 0x0, 0, 24, 0),
        MEMBER(request_http_digest_client, args, 0x801, 0, 69, 0),
        END(request_http_digest_client),
        // 81
        MEMBER(vesk_http_digest_server_args, response, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, algorithm, 0x3000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, qop, 0x3000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, username, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, realm, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, method, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, uri, 0x1000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, nonce, 0x0, 0, 24, 0),
        MEMBER(vesk_http_digest_server_args, cnonce, 0x3000, 0, 0, 0),
        MEMBER(vesk_http_digest_server_args, nonce_count, 0x3001, 0, 0, 0),
        END(vesk_http_digest_server_args),
        // 92
        MEMBER(request_http_digest_server, handle, 0x0, 0, 24, 0),
        MEMBER(request_http_digest_server, args, 0x801, 0, 81, 0),
        END(request_http_digest_server),
        // 95
        MEMBER(request_export_blob, box_pw, 0x3000, 0, 0, 0),
        MEMBER(request_export_blob, enc_pw, 0x3001, 0, 0, 0),
        END(request_export_blob),
        // 98
        MEMBER(request_import_blob, blob, 0x0, 0, 16, 0),
        MEMBER(request_import_blob, handles, 0x2800, 0, 26, 0),
        MEMBER(request_import_blob, password, 0x3001, 0, 0, 0),
        END(request_import_blob),
        // 102
        MEMBER(request_reset_database, dummy, 0x1, 0, 4, 0),
        END(request_reset_database),
        // 104
        MEMBER(request_dump_logs, dummy, 0x1, 0, 4, 0),
        END(request_dump_logs),
        // 106
        MEMBER(request_keepalive, dummy, 0x1, 0, 4, 0),
        END(request_keepalive),
        // 108
        MEMBER(request_test_equal, handle, 0x0, 0, 24, 0),
        MEMBER(request_test_equal, testee, 0x1, 0, 16, 0),
        END(request_test_equal),
        // 111
        MEMBER(reply_init, dummy, 0x1, 0, 4, 0),
        END(reply_init),
        // 113
        MEMBER(reply_feature_available, is_available, 0x1, 0, 0, 0),
        END(reply_feature_available),
        // 115
        MEMBER(reply_store_secret, handle, 0x0, 0, 24, 0),
        MEMBER(reply_store_secret, updated_database, 0x1, 0, 7, 0),
        END(reply_store_secret),
        // 118
        MEMBER(reply_delete_secrets, updated_database, 0x1, 0, 7, 0),
        END(reply_delete_secrets),
        // 120
        MEMBER(reply_get_list, handles, 0x2801, 0, 26, 0),
        END(reply_get_list),
        // 122
        MEMBER(reply_read_secret, secret, 0x1, 0, 7, 0),
        END(reply_read_secret),
        // 124
        MEMBER(reply_generate_secret, handle, 0x0, 0, 24, 0),
        MEMBER(reply_generate_secret, updated_database, 0x1, 0, 7, 0),
        END(reply_generate_secret),
        // 127
        MEMBER(vesk_secret_info, handle, 0x0, 0, 24, 0),
        MEMBER(vesk_secret_info, group_name, 0x4000, 0, 0, 0),
        MEMBER(vesk_secret_info, permission_bounds, 0x0, 0, 0, 0),
        MEMBER(vesk_secret_info, flags, 0x1, 0, 0, 0),
        END(vesk_secret_info),
        // 132
        MEMBER(reply_get_info, info, 0x1, 0, 127, 0),
        END(reply_get_info),
        // 134
        MEMBER(vesk_ntlm_server_result, success, 0x0, 0, 0, 0),
        MEMBER(vesk_ntlm_server_result, exported_key, 0x1, 16, 0, 0),
        END(vesk_ntlm_server_result),
        // 137
        MEMBER(reply_ntlm_server, result, 0x1, 0, 134, 0),
        END(reply_ntlm_server),
        // 139
        MEMBER(reply_sign, signature, 0x1, 0, 7, 0),
        END(reply_sign),
        // 141
        MEMBER(reply_rsa_decrypt, cleartext, 0x1, 0, 7, 0),
        END(reply_rsa_decrypt),
        // 143
        MEMBER(reply_read_pubkey, pubkey, 0x1, 0, 7, 0),
        END(reply_read_pubkey),
        // 145
        MEMBER(reply_ll_rsa_crypt, outtext, 0x1, 0, 7, 0),
        END(reply_ll_rsa_crypt),
        // 147
        MEMBER(vesk_http_digest_client_result, cnonce, 0x4000, 17, 0, 0),
        MEMBER(vesk_http_digest_client_result, response, 0x4001, 129, 0, 0),
        END(vesk_http_digest_client_result),
        // 150
        MEMBER(reply_http_digest_client, result, 0x1, 0, 147, 0),
        END(reply_http_digest_client),
        // 152
        MEMBER(reply_http_digest_server, auth_successful, 0x1, 0, 0, 0),
        END(reply_http_digest_server),
        // 154
        MEMBER(reply_export_blob, blob, 0x1, 0, 7, 0),
        END(reply_export_blob),
        // 156
        MEMBER(reply_import_blob, updated_database, 0x1, 0, 7, 0),
        END(reply_import_blob),
        // 158
        MEMBER(reply_reset_database, updated_database, 0x1, 0, 7, 0),
        END(reply_reset_database),
        // 160
        MEMBER(reply_dump_logs, logs, 0x1, 0, 7, 0),
        END(reply_dump_logs),
        // 162
        MEMBER(reply_keepalive, dummy, 0x1, 0, 4, 0),
        END(reply_keepalive),
        // 164
        MEMBER(reply_test_equal, is_equal, 0x1, 0, 0, 0),
        END(reply_test_equal),
        // 166
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 169: alternatives in declaration order
        MEMBER(msg_request_data, init, 0x1, 0, 10, 0),
        MEMBER(msg_request_data, feature_available, 0x1, 0, 13, 0),
        MEMBER(msg_request_data, store_secret, 0x1, 0, 20, 0),
        MEMBER(msg_request_data, generate_secret, 0x1, 0, 36, 0),
        MEMBER(msg_request_data, delete_secrets, 0x1, 0, 30, 0),
        MEMBER(msg_request_data, get_list, 0x1, 0, 32, 0),
        MEMBER(msg_request_data, read_secret, 0x1, 0, 34, 0),
        MEMBER(msg_request_data, get_info, 0x1, 0, 41, 0),
        MEMBER(msg_request_data, ntlm_server, 0x1, 0, 51, 0),
        MEMBER(msg_request_data, http_digest_client, 0x1, 0, 78, 0),
        MEMBER(msg_request_data, export_blob, 0x1, 0, 95, 0),
        MEMBER(msg_request_data, import_blob, 0x1, 0, 98, 0),
        MEMBER(msg_request_data, reset_database, 0x1, 0, 102, 0),
        MEMBER(msg_request_data, http_digest_server, 0x1, 0, 92, 0),
        MEMBER(msg_request_data, dump_logs, 0x1, 0, 104, 0),
        MEMBER(msg_request_data, keepalive, 0x1, 0, 106, 0),
        MEMBER(msg_request_data, test_equal, 0x1, 0, 108, 0),
        MEMBER(msg_request_data, sign, 0x1, 0, 54, 0),
        MEMBER(msg_request_data, rsa_decrypt, 0x1, 0, 58, 0),
        MEMBER(msg_request_data, read_pubkey, 0x1, 0, 62, 0),
        MEMBER(msg_request_data, ll_rsa_crypt, 0x1, 0, 64, 0),
        // 190
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 193
        MEMBER(msg_reply_data, init, 0x1, 0, 111, 0),
        MEMBER(msg_reply_data, feature_available, 0x1, 0, 113, 0),
        MEMBER(msg_reply_data, store_secret, 0x1, 0, 115, 0),
        MEMBER(msg_reply_data, generate_secret, 0x1, 0, 124, 0),
        MEMBER(msg_reply_data, delete_secrets, 0x1, 0, 118, 0),
        MEMBER(msg_reply_data, get_list, 0x1, 0, 120, 0),
        MEMBER(msg_reply_data, read_secret, 0x1, 0, 122, 0),
        MEMBER(msg_reply_data, get_info, 0x1, 0, 132, 0),
        MEMBER(msg_reply_data, ntlm_server, 0x1, 0, 137, 0),
        MEMBER(msg_reply_data, http_digest_client, 0x1, 0, 150, 0),
        MEMBER(msg_reply_data, export_blob, 0x1, 0, 154, 0),
        MEMBER(msg_reply_data, import_blob, 0x1, 0, 156, 0),
        MEMBER(msg_reply_data, reset_database, 0x1, 0, 158, 0),
        MEMBER(msg_reply_data, http_digest_server, 0x1, 0, 152, 0),
        MEMBER(msg_reply_data, dump_logs, 0x1, 0, 160, 0),
        MEMBER(msg_reply_data, keepalive, 0x1, 0, 162, 0),
        MEMBER(msg_reply_data, test_equal, 0x1, 0, 164, 0),
        MEMBER(msg_reply_data, sign, 0x1, 0, 139, 0),
        MEMBER(msg_reply_data, rsa_decrypt, 0x1, 0, 141, 0),
        MEMBER(msg_reply_data, read_pubkey, 0x1, 0, 143, 0),
        MEMBER(msg_reply_data, ll_rsa_crypt, 0x1, 0, 145, 0),
        // 214
        MEMBER(vesk_return, result, 0x0, 0, 0, 1),
        MEMBER(vesk_return, backoff_seconds, 0x1, 0, 0, 0),
        END(vesk_return),
        // 217
        MEMBER(vesk_chap_client_args, id, 0x0, 0, 0, 0),
        MEMBER(vesk_chap_client_args, challenge, 0x800, 0, 0, 0),
        MEMBER(vesk_chap_client_args, challenge_len, 0x1, 0, 0, 0),
        END(vesk_chap_client_args),
        // 221
        MEMBER(vesk_chap_client_result, response, 0x1, 16, 0, 0),
        END(vesk_chap_client_result),
        // 223
        MEMBER(msg_request, type, 0x40, 0, 0, 1),
        MEMBER(msg_request, fn_free, 0x4, 0, 0, 0),
        MEMBER(msg_request, msg, 0x81, 0, 169, 166),
        END(msg_request),
        // 227
        MEMBER(msg_reply, result, 0x0, 0, 214, 0),
        MEMBER(msg_reply, fn_free, 0x4, 0, 0, 0),
        MEMBER(msg_reply, type, 0x40, 0, 0, 1),
        MEMBER(msg_reply, msg, 0x81, 0, 193, 190),
        END(msg_reply),
    };
    return rows;
}

#undef MEMBER
#undef END
#undef ELEMENT
#undef PROGRAM

std::string name_of(const char* name) {
    return name == nullptr ? "(null)" : name;
}

TEST(SchemaTable, HoldsEveryRecordAsDescribed) {
    const std::vector<Row>& rows = expected_rows();
    ASSERT_EQ(vesk::SCHEMA_RECORD_COUNT, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& want = rows[i];
        const schema_record& got = vesk::schema_table[i];
        SCOPED_TRACE("record " + std::to_string(i + 1) + " " + name_of(want.type_name) + "." +
                     name_of(want.member_name));
        EXPECT_EQ(want.flags, got.flags);
        EXPECT_EQ(name_of(want.type_name), name_of(got.type_name));
        EXPECT_EQ(name_of(want.member_name), name_of(got.member_name));
        EXPECT_EQ(0u, got.reserved3[0]);
        EXPECT_EQ(0u, got.reserved3[1]);
        if (want.type_name == nullptr) continue;  // program bytes: ProgramsHoldTheirComparisons
        EXPECT_EQ(want.offset, got.u.m.member_offset);
        EXPECT_EQ(want.size, got.u.m.member_size);
        EXPECT_EQ(want.count, got.u.m.count);
        EXPECT_EQ(want.type_ref, got.u.m.type_ref);
        EXPECT_EQ(want.program_ref, got.u.m.program_ref);
        EXPECT_EQ(0u, got.u.m.reserved0);
        for (std::uint32_t word : got.u.m.reserved1) EXPECT_EQ(0u, word);
        for (std::uint32_t word : got.u.m.reserved2) EXPECT_EQ(0u, word);
    }
}

struct TypeStart {
    std::uint32_t number;
    const char* name;  // nullptr: a program
    std::uint32_t records;
};

// The order of the table as agreed with the serializer's users.
constexpr TypeStart TYPE_STARTS[] = {
    {1, nullptr, 3},
    {4, "empty", 2},
    {6, "__array_vesk_nullable_blob_data", 1},
    {7, "vesk_nullable_blob", 3},
    {10, "request_init", 3},
    {13, "request_feature_available", 2},
    {15, "__array_vesk_blob_data", 1},
    {16, "vesk_blob", 4},
    {20, "request_store_secret", 4},
    {24, "vesk_handle", 2},
    {26, "vesk_handle_list", 4},
    {30, "request_delete_secrets", 2},
    {32, "request_get_list", 2},
    {34, "request_read_secret", 2},
    {36, "request_generate_secret", 5},
    {41, "request_get_info", 2},
    {43, "vesk_ntlm_server_args", 8},
    {51, "request_ntlm_server", 3},
    {54, "request_sign", 4},
    {58, "request_rsa_decrypt", 4},
    {62, "request_read_pubkey", 2},
    {64, "request_ll_rsa_crypt", 5},
    {69, "vesk_http_digest_client_args", 9},
    {78, "request_http_digest_client", 3},
    {81, "vesk_http_digest_server_args", 11},
    {92, "request_http_digest_server", 3},
    {95, "request_export_blob", 3},
    {98, "request_import_blob", 4},
    {102, "request_reset_database", 2},
    {104, "request_dump_logs", 2},
    {106, "request_keepalive", 2},
    {108, "request_test_equal", 3},
    {111, "reply_init", 2},
    {113, "reply_feature_available", 2},
    {115, "reply_store_secret", 3},
    {118, "reply_delete_secrets", 2},
    {120, "reply_get_list", 2},
    {122, "reply_read_secret", 2},
    {124, "reply_generate_secret", 3},
    {127, "vesk_secret_info", 5},
    {132, "reply_get_info", 2},
    {134, "vesk_ntlm_server_result", 3},
    {137, "reply_ntlm_server", 2},
    {139, "reply_sign", 2},
    {141, "reply_rsa_decrypt", 2},
    {143, "reply_read_pubkey", 2},
    {145, "reply_ll_rsa_crypt", 2},
    {147, "vesk_http_digest_client_result", 3},
    {150, "reply_http_digest_client", 2},
    {152, "reply_http_digest_server", 2},
    {154, "reply_export_blob", 2},
    {156, "reply_import_blob", 2},
    {158, "reply_reset_database", 2},
    {160, "reply_dump_logs", 2},
    {162, "reply_keepalive", 2},
    {164, "reply_test_equal", 2},
    {166, nullptr, 3},
    {169, "msg_request_data", 21},
    {190, nullptr, 3},
    {193, "msg_reply_data", 21},
    {214, "vesk_return", 3},
    {217, "vesk_chap_client_args", 4},
    {221, "vesk_chap_client_result", 2},
    {223, "msg_request", 4},
    {227, "msg_reply", 5},
};

TEST(SchemaTable, TypesStartAtTheirNumbersAndSpanTheirRecords) {
    std::uint32_t next = 1;
    for (const TypeStart& t : TYPE_STARTS) {
        SCOPED_TRACE("type " + std::to_string(t.number) + " " + name_of(t.name));
        EXPECT_EQ(next, t.number);
        for (std::uint32_t n = t.number; n < t.number + t.records && n <= vesk::SCHEMA_RECORD_COUNT; ++n)
            EXPECT_EQ(name_of(t.name), name_of(vesk::schema_table[n - 1].type_name)) << "record " << n;
        next = t.number + t.records;
    }
    EXPECT_EQ(vesk::SCHEMA_RECORD_COUNT + 1, next);
}

// Program 1 accepts 0..20; the two union programs list the tags in declaration order.
constexpr std::uint8_t ENUM_PROGRAM[] = {
    0x09, 0x0b, 0,    0x02, 0x09, 0x0b, 1,  0x02, 0x08, 0x09, 0x0b, 2,  0x02, 0x08, 0x09,
    0x0b, 3,    0x02, 0x08, 0x09, 0x0b, 4,  0x02, 0x08, 0x09, 0x0b, 5,  0x02, 0x08, 0x09,
    0x0b, 6,    0x02, 0x08, 0x09, 0x0b, 7,  0x02, 0x08, 0x09, 0x0b, 8,  0x02, 0x08, 0x09,
    0x0b, 9,    0x02, 0x08, 0x09, 0x0b, 10, 0x02, 0x08, 0x09, 0x0b, 11, 0x02, 0x08, 0x09,
    0x0b, 12,   0x02, 0x08, 0x09, 0x0b, 13, 0x02, 0x08, 0x09, 0x0b, 14, 0x02, 0x08, 0x09,
    0x0b, 15,   0x02, 0x08, 0x09, 0x0b, 16, 0x02, 0x08, 0x09, 0x0b, 17, 0x02, 0x08, 0x09,
    0x0b, 18,   0x02, 0x08, 0x09, 0x0b, 19, 0x02, 0x08, 0x09, 0x0b, 20, 0x02, 0x08, 0x01};
constexpr std::uint8_t CASE_PROGRAM[] = {
    0x09, 0x0b, 0,    0x02, 0x09, 0x0b, 1,  0x02, 0x08, 0x09, 0x0b, 2,  0x02, 0x08, 0x09,
    0x0b, 3,    0x02, 0x08, 0x09, 0x0b, 4,  0x02, 0x08, 0x09, 0x0b, 5,  0x02, 0x08, 0x09,
    0x0b, 6,    0x02, 0x08, 0x09, 0x0b, 7,  0x02, 0x08, 0x09, 0x0b, 8,  0x02, 0x08, 0x09,
    0x0b, 9,    0x02, 0x08, 0x09, 0x0b, 13, 0x02, 0x08, 0x09, 0x0b, 10, 0x02, 0x08, 0x09,
    0x0b, 11,   0x02, 0x08, 0x09, 0x0b, 12, 0x02, 0x08, 0x09, 0x0b, 14, 0x02, 0x08, 0x09,
    0x0b, 15,   0x02, 0x08, 0x09, 0x0b, 16, 0x02, 0x08, 0x09, 0x0b, 17, 0x02, 0x08, 0x09,
    0x0b, 18,   0x02, 0x08, 0x09, 0x0b, 19, 0x02, 0x08, 0x09, 0x0b, 20, 0x02, 0x08, 0x01};
static_assert(sizeof ENUM_PROGRAM == 105 && sizeof CASE_PROGRAM == 105);

struct ProgramCase {
    std::uint32_t first;
    const std::uint8_t* bytes;
};
constexpr ProgramCase PROGRAM_CASES[] = {{1, ENUM_PROGRAM}, {166, CASE_PROGRAM}, {190, CASE_PROGRAM}};

TEST(SchemaTable, ProgramsHoldTheirComparisons) {
    constexpr std::size_t per_record = 44;
    for (const ProgramCase& c : PROGRAM_CASES) {
        SCOPED_TRACE("program " + std::to_string(c.first));
        std::vector<std::uint8_t> want(3 * per_record, 0);  // zero after the end
        std::memcpy(want.data(), c.bytes, 105);
        for (std::size_t i = 0; i < want.size(); ++i) {
            const schema_record& r = vesk::schema_table[c.first - 1 + i / per_record];
            EXPECT_EQ(want[i], r.u.program[i % per_record]) << "byte " << i;
        }
    }
}

TEST(SchemaTable, TopLevelTypesNameTheEnvelopes) {
    EXPECT_EQ(223u, vesk::msg_request_schema.type);
    EXPECT_EQ(231u, vesk::msg_request_schema.count);
    EXPECT_EQ(vesk::schema_table, vesk::msg_request_schema.table);
    EXPECT_EQ(227u, vesk::msg_reply_schema.type);
    EXPECT_EQ(231u, vesk::msg_reply_schema.count);
    EXPECT_EQ(vesk::schema_table, vesk::msg_reply_schema.table);
    // The union's size stands in the member that holds it.
    EXPECT_EQ(sizeof(msg_request_data), vesk::schema_table[225 - 1].u.m.member_size);
    EXPECT_EQ(sizeof(msg_reply_data), vesk::schema_table[230 - 1].u.m.member_size);
}

}  // namespace
