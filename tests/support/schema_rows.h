// The agreed description of the schema table: one row for each of its 231 records, in table
// order, with what the record holds (flags, names, counts, references), where the compiler puts
// each member on this build, and the member's offset and size on the 32-bit target (for a
// type's terminator: the record's size there). The schema test holds the table to the rows on
// every build; the layout test holds the target's numbers on the target.
#ifndef VESK_SCHEMA_ROWS_H
#define VESK_SCHEMA_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "veskutils/schema.h"

namespace vesk_test {

// Holds the expected schema table as data, one SchemaRow for each table record. Four short-lived
// macros build the rows, taking this build's offsets and sizes from the compiler and the 32-bit
// target's from numbers written by hand. Rows refer to each other by their place in the list,
// counted from 1, so schema_rows() is a linked description and not just a list: a reader starts at
// msg_request or msg_reply and follows type_ref down to the plain members. The two unions end
// without a terminator row, so UNION_LAYOUTS gives their size and alignment separately.
struct SchemaRow {
    // The names are string literals, so a row owns nothing and can be copied freely. Compare them
    // by content and not by address, and test for nullptr first, since a program row has neither
    // name.
    const char* type_name;  // nullptr: a program record
    const char* member_name;
    // In these rows 0x1 is set on the last member of each record, with two exceptions:
    // request_generate_secret.len, which is followed by 4 bytes of padding on the target (48 + 4 =
    // 52, record size 56), and vesk_handle_list.handles, the inline array. Each union alternative
    // carries it too, as do the terminators. Adding a member at the end of a record thus means
    // changing the flags of the member before it as well.
    std::uint32_t flags;
    // Not a general array length: the 16-byte handle has 16 here and cnonce has 17, but the
    // 33-byte group, matcher and group_name fields have 0 and show their length only in the size
    // columns.
    std::uint32_t count;
    // The number of the first row of the member's type, counted from 1, with 0 for none. For
    // example request_init.keyinput has 7, where vesk_nullable_blob begins, and the data member of
    // that type has 6, its element row. A pointer and an embedded record use the column alike, so
    // it doesn't tell them apart.
    std::uint32_t type_ref;
    // The number of the first row of a program group, again counted from 1 with 0 for none. The
    // groups begin at rows 1, 166 and 190. The msg members alone have both references:
    // msg_request.msg names program 166 and the alternatives from row 169.
    std::uint32_t program_ref;
    // Differs from the target wherever a pointer comes earlier or needs wider alignment: with
    // 8-byte pointers aligned to 8, vesk_nullable_blob.data lies at 8 and not at 4, and the record
    // takes 16 bytes and not 8.
    std::size_t offset;           // on this build; a terminator's is its record's size
    // For a pointer member this is the size of the pointer and not of what it refers to.
    // Terminators and programs have 0.
    std::size_t size;             // on this build; one element for the inline array
    // Includes the target's padding: in request_store_secret the group starts at 8 and ends at 41,
    // so the secret, aligned to 4, starts at 44. In vesk_secret_info the group name ends at 49 and
    // the next 64-bit member starts at 56.
    std::uint32_t target_offset;  // the same two on the 32-bit target
    // A terminator has 0 here, because its record's size stands in target_offset.
    std::uint32_t target_size;
};

// Names of the rows that are no member of a C record.
constexpr const char* TERMINATOR_NAME = "__struct_padding";
// Stands in for a member name in rows 6 and 15, the element rows that the data members of the two
// blob types refer to.
constexpr const char* ELEMENT_NAME = "__array";

// The names and this build's numbers come from the same two tokens, so a renamed or removed member
// stops the build instead of leaving a stale row. The values are matched to the fields of
// SchemaRow by position: a new or moved field needs the same change in all four macros and in the
// one row written out by hand. That row, vesk_handle_list.handles, can't use MEMBER because sizeof
// can't be applied to an array without a length.
#define MEMBER(T, m, flags, count, type_ref, program_ref, target_offset, target_size)             \
    SchemaRow {                                                                                   \
#T, #m, flags, count, type_ref, program_ref, offsetof(T, m), sizeof(T::m), target_offset, \
            target_size                                                                           \
    }
// The record's size goes into the offset columns, the place just behind its last byte, and the
// size columns stay 0. END(vesk_nullable_blob, 8) thus gives target offset 8 and target size 0.
// For vesk_handle_list the size is 8, the header alone, although its first handle would begin
// there.
#define END(T, target_size)                                             \
    SchemaRow {                                                         \
#T, TERMINATOR_NAME, 0x1, 0, 0, 0, sizeof(T), 0, target_size, 0 \
    }
// Takes its name as a quoted string because no C type of that name exists for offsetof or sizeof
// to work on. The element is one byte at offset 0 on both builds, so the numbers can be fixed.
#define ELEMENT(name)                                  \
    SchemaRow {                                        \
        name, ELEMENT_NAME, 0x401, 0, 0, 0, 0, 1, 0, 1 \
    }
// Program rows describe no memory, so the flags are their only content. They come in groups of
// three, and only the third of each group has 0x1 set.
#define PROGRAM(flags)                               \
    SchemaRow {                                      \
        nullptr, nullptr, flags, 0, 0, 0, 0, 0, 0, 0 \
    }

// The function is inline, so all source files that include this header share one static vector. It
// is built on the first call, and the language makes that first call sound even when several
// threads arrive together.
inline const std::vector<SchemaRow>& schema_rows() {
    // The order is part of the data: row n is rows[n - 1], and both reference columns count on it.
    // A row added before 24 would move vesk_handle to 25 and leave each reference to 24 one row
    // short, so all references to later rows, and the numbers in the comments, must move with it.
    // As a trace, msg_request.msg leads to 169, its init alternative to 10, keyinput to 7, and
    // data to the element row 6.
    static const std::vector<SchemaRow> rows = {
        // 1
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 4
        MEMBER(empty, dummy, 0x3, 0, 0, 0, 0, 1),
        END(empty, 1),
        // 6
        ELEMENT("__array_vesk_nullable_blob_data"),
        // 7
        MEMBER(vesk_nullable_blob, len, 0x200, 0, 0, 0, 0, 4),
        MEMBER(vesk_nullable_blob, data, 0x2801, 0, 6, 0, 4, 4),
        END(vesk_nullable_blob, 8),
        // 10
        MEMBER(request_init, keyinput, 0x0, 0, 7, 0, 0, 8),
        MEMBER(request_init, database, 0x1, 0, 7, 0, 8, 8),
        END(request_init, 16),
        // 13
        MEMBER(request_feature_available, feature, 0x1, 0, 0, 1, 0, 4),
        END(request_feature_available, 4),
        // 15
        ELEMENT("__array_vesk_blob_data"),
        // 16
        MEMBER(vesk_blob, _backptr, 0x4, 0, 0, 0, 0, 4),
        MEMBER(vesk_blob, len, 0x200, 0, 0, 0, 4, 4),
        MEMBER(vesk_blob, data, 0x801, 0, 15, 0, 8, 4),
        END(vesk_blob, 12),
        // 20
        MEMBER(request_store_secret, permission_bounds, 0x0, 0, 0, 0, 0, 8),
        MEMBER(request_store_secret, group, 0x4000, 0, 0, 0, 8, 33),
        MEMBER(request_store_secret, secret, 0x1, 0, 16, 0, 44, 12),
        END(request_store_secret, 56),
        // 24
        MEMBER(vesk_handle, handle, 0x1, 16, 0, 0, 0, 16),
        END(vesk_handle, 16),
        // 26: the inline array is described by one 16-byte element
        MEMBER(vesk_handle_list, _backptr, 0x4, 0, 0, 0, 0, 4),
        MEMBER(vesk_handle_list, num, 0x200, 0, 0, 0, 4, 4),
        SchemaRow{"vesk_handle_list", "handles", 0x400, 0, 24, 0, offsetof(vesk_handle_list, handles),
                  sizeof(vesk_handle_list::handles[0]), 8, 16},
        END(vesk_handle_list, 8),
        // 30
        MEMBER(request_delete_secrets, handles, 0x801, 0, 26, 0, 0, 4),
        END(request_delete_secrets, 4),
        // 32
        MEMBER(request_get_list, matcher, 0x4001, 0, 0, 0, 0, 33),
        END(request_get_list, 33),
        // 34
        MEMBER(request_read_secret, handle, 0x1, 0, 24, 0, 0, 16),
        END(request_read_secret, 16),
        // 36
        MEMBER(request_generate_secret, permission_bounds, 0x0, 0, 0, 0, 0, 8),
        MEMBER(request_generate_secret, group, 0x4000, 0, 0, 0, 8, 33),
        MEMBER(request_generate_secret, type, 0x0, 0, 0, 1, 44, 4),
        MEMBER(request_generate_secret, len, 0x0, 0, 0, 0, 48, 4),
        END(request_generate_secret, 56),
        // 41
        MEMBER(request_get_info, handle, 0x1, 0, 24, 0, 0, 16),
        END(request_get_info, 16),
        // 43
        MEMBER(vesk_ntlm_server_args, server_challenge, 0x800, 0, 24, 0, 0, 4),
        MEMBER(vesk_ntlm_server_args, nt_response, 0x0, 0, 7, 0, 4, 8),
        MEMBER(vesk_ntlm_server_args, lm_response, 0x0, 0, 7, 0, 12, 8),
        MEMBER(vesk_ntlm_server_args, username, 0x0, 0, 16, 0, 20, 12),
        MEMBER(vesk_ntlm_server_args, domain_name, 0x0, 0, 7, 0, 32, 8),
        MEMBER(vesk_ntlm_server_args, session_key, 0x0, 0, 7, 0, 40, 8),
        MEMBER(vesk_ntlm_server_args, negotiate_flags, 0x1, 0, 0, 0, 48, 4),
        END(vesk_ntlm_server_args, 52),
        // 51
        MEMBER(request_ntlm_server, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_ntlm_server, args, 0x801, 0, 43, 0, 16, 4),
        END(request_ntlm_server, 20),
        // 54
        MEMBER(request_sign, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_sign, signee, 0x0, 0, 16, 0, 16, 12),
        MEMBER(request_sign, mode, 0x1, 0, 0, 1, 28, 4),
        END(request_sign, 32),
        // 58
        MEMBER(request_rsa_decrypt, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_rsa_decrypt, ciphertext, 0x0, 0, 16, 0, 16, 12),
        MEMBER(request_rsa_decrypt, mode, 0x1, 0, 0, 1, 28, 4),
        END(request_rsa_decrypt, 32),
        // 62
        MEMBER(request_read_pubkey, handle, 0x1, 0, 24, 0, 0, 16),
        END(request_read_pubkey, 16),
        // 64
        MEMBER(request_ll_rsa_crypt, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_ll_rsa_crypt, intext, 0x0, 0, 16, 0, 16, 12),
        MEMBER(request_ll_rsa_crypt, padding, 0x0, 0, 0, 0, 28, 4),
        MEMBER(request_ll_rsa_crypt, rsa_crypt_mode, 0x1, 0, 0, 1, 32, 4),
        END(request_ll_rsa_crypt, 36),
        // 69
        MEMBER(vesk_http_digest_client_args, algorithm, 0x3000, 0, 0, 0, 0, 4),
        MEMBER(vesk_http_digest_client_args, qop, 0x3000, 0, 0, 0, 4, 4),
        MEMBER(vesk_http_digest_client_args, username, 0x1000, 0, 0, 0, 8, 4),
        MEMBER(vesk_http_digest_client_args, realm, 0x1000, 0, 0, 0, 12, 4),
        MEMBER(vesk_http_digest_client_args, method, 0x1000, 0, 0, 0, 16, 4),
        MEMBER(vesk_http_digest_client_args, uri, 0x1000, 0, 0, 0, 20, 4),
        MEMBER(vesk_http_digest_client_args, nonce, 0x1000, 0, 0, 0, 24, 4),
        MEMBER(vesk_http_digest_client_args, nonce_count, 0x3001, 0, 0, 0, 28, 4),
        END(vesk_http_digest_client_args, 32),
        // 78
        MEMBER(request_http_digest_client, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_http_digest_client, args, 0x801, 0, 69, 0, 16, 4),
        END(request_http_digest_client, 20),
        // 81
        MEMBER(vesk_http_digest_server_args, response, 0x1000, 0, 0, 0, 0, 4),
        MEMBER(vesk_http_digest_server_args, algorithm, 0x3000, 0, 0, 0, 4, 4),
        MEMBER(vesk_http_digest_server_args, qop, 0x3000, 0, 0, 0, 8, 4),
        MEMBER(vesk_http_digest_server_args, username, 0x1000, 0, 0, 0, 12, 4),
        MEMBER(vesk_http_digest_server_args, realm, 0x1000, 0, 0, 0, 16, 4),
        MEMBER(vesk_http_digest_server_args, method, 0x1000, 0, 0, 0, 20, 4),
        MEMBER(vesk_http_digest_server_args, uri, 0x1000, 0, 0, 0, 24, 4),
        MEMBER(vesk_http_digest_server_args, nonce, 0x0, 0, 24, 0, 28, 16),
        MEMBER(vesk_http_digest_server_args, cnonce, 0x3000, 0, 0, 0, 44, 4),
        MEMBER(vesk_http_digest_server_args, nonce_count, 0x3001, 0, 0, 0, 48, 4),
        END(vesk_http_digest_server_args, 52),
        // 92
        MEMBER(request_http_digest_server, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_http_digest_server, args, 0x801, 0, 81, 0, 16, 4),
        END(request_http_digest_server, 20),
        // 95
        MEMBER(request_export_blob, box_pw, 0x3000, 0, 0, 0, 0, 4),
        MEMBER(request_export_blob, enc_pw, 0x3001, 0, 0, 0, 4, 4),
        END(request_export_blob, 8),
        // 98
        MEMBER(request_import_blob, blob, 0x0, 0, 16, 0, 0, 12),
        MEMBER(request_import_blob, handles, 0x2800, 0, 26, 0, 12, 4),
        MEMBER(request_import_blob, password, 0x3001, 0, 0, 0, 16, 4),
        END(request_import_blob, 20),
        // 102
        MEMBER(request_reset_database, dummy, 0x1, 0, 4, 0, 0, 1),
        END(request_reset_database, 1),
        // 104
        MEMBER(request_dump_logs, dummy, 0x1, 0, 4, 0, 0, 1),
        END(request_dump_logs, 1),
        // 106
        MEMBER(request_keepalive, dummy, 0x1, 0, 4, 0, 0, 1),
        END(request_keepalive, 1),
        // 108
        MEMBER(request_test_equal, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(request_test_equal, testee, 0x1, 0, 16, 0, 16, 12),
        END(request_test_equal, 28),
        // 111
        MEMBER(reply_init, dummy, 0x1, 0, 4, 0, 0, 1),
        END(reply_init, 1),
        // 113
        MEMBER(reply_feature_available, is_available, 0x1, 0, 0, 0, 0, 1),
        END(reply_feature_available, 1),
        // 115
        MEMBER(reply_store_secret, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(reply_store_secret, updated_database, 0x1, 0, 7, 0, 16, 8),
        END(reply_store_secret, 24),
        // 118
        MEMBER(reply_delete_secrets, updated_database, 0x1, 0, 7, 0, 0, 8),
        END(reply_delete_secrets, 8),
        // 120
        MEMBER(reply_get_list, handles, 0x2801, 0, 26, 0, 0, 4),
        END(reply_get_list, 4),
        // 122
        MEMBER(reply_read_secret, secret, 0x1, 0, 7, 0, 0, 8),
        END(reply_read_secret, 8),
        // 124
        MEMBER(reply_generate_secret, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(reply_generate_secret, updated_database, 0x1, 0, 7, 0, 16, 8),
        END(reply_generate_secret, 24),
        // 127
        MEMBER(vesk_secret_info, handle, 0x0, 0, 24, 0, 0, 16),
        MEMBER(vesk_secret_info, group_name, 0x4000, 0, 0, 0, 16, 33),
        MEMBER(vesk_secret_info, permission_bounds, 0x0, 0, 0, 0, 56, 8),
        MEMBER(vesk_secret_info, flags, 0x1, 0, 0, 0, 64, 8),
        END(vesk_secret_info, 72),
        // 132
        MEMBER(reply_get_info, info, 0x1, 0, 127, 0, 0, 72),
        END(reply_get_info, 72),
        // 134
        MEMBER(vesk_ntlm_server_result, success, 0x0, 0, 0, 0, 0, 1),
        MEMBER(vesk_ntlm_server_result, exported_key, 0x1, 16, 0, 0, 1, 16),
        END(vesk_ntlm_server_result, 17),
        // 137
        MEMBER(reply_ntlm_server, result, 0x1, 0, 134, 0, 0, 17),
        END(reply_ntlm_server, 17),
        // 139
        MEMBER(reply_sign, signature, 0x1, 0, 7, 0, 0, 8),
        END(reply_sign, 8),
        // 141
        MEMBER(reply_rsa_decrypt, cleartext, 0x1, 0, 7, 0, 0, 8),
        END(reply_rsa_decrypt, 8),
        // 143
        MEMBER(reply_read_pubkey, pubkey, 0x1, 0, 7, 0, 0, 8),
        END(reply_read_pubkey, 8),
        // 145
        MEMBER(reply_ll_rsa_crypt, outtext, 0x1, 0, 7, 0, 0, 8),
        END(reply_ll_rsa_crypt, 8),
        // 147
        MEMBER(vesk_http_digest_client_result, cnonce, 0x4000, 17, 0, 0, 0, 17),
        MEMBER(vesk_http_digest_client_result, response, 0x4001, 129, 0, 0, 17, 129),
        END(vesk_http_digest_client_result, 146),
        // 150
        MEMBER(reply_http_digest_client, result, 0x1, 0, 147, 0, 0, 146),
        END(reply_http_digest_client, 146),
        // 152
        MEMBER(reply_http_digest_server, auth_successful, 0x1, 0, 0, 0, 0, 1),
        END(reply_http_digest_server, 1),
        // 154
        MEMBER(reply_export_blob, blob, 0x1, 0, 7, 0, 0, 8),
        END(reply_export_blob, 8),
        // 156
        MEMBER(reply_import_blob, updated_database, 0x1, 0, 7, 0, 0, 8),
        END(reply_import_blob, 8),
        // 158
        MEMBER(reply_reset_database, updated_database, 0x1, 0, 7, 0, 0, 8),
        END(reply_reset_database, 8),
        // 160
        MEMBER(reply_dump_logs, logs, 0x1, 0, 7, 0, 0, 8),
        END(reply_dump_logs, 8),
        // 162
        MEMBER(reply_keepalive, dummy, 0x1, 0, 4, 0, 0, 1),
        END(reply_keepalive, 1),
        // 164
        MEMBER(reply_test_equal, is_equal, 0x1, 0, 0, 0, 0, 1),
        END(reply_test_equal, 1),
        // 166
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 169: alternatives in declaration order
        MEMBER(msg_request_data, init, 0x1, 0, 10, 0, 0, 16),
        MEMBER(msg_request_data, feature_available, 0x1, 0, 13, 0, 0, 4),
        MEMBER(msg_request_data, store_secret, 0x1, 0, 20, 0, 0, 56),
        MEMBER(msg_request_data, generate_secret, 0x1, 0, 36, 0, 0, 56),
        MEMBER(msg_request_data, delete_secrets, 0x1, 0, 30, 0, 0, 4),
        MEMBER(msg_request_data, get_list, 0x1, 0, 32, 0, 0, 33),
        MEMBER(msg_request_data, read_secret, 0x1, 0, 34, 0, 0, 16),
        MEMBER(msg_request_data, get_info, 0x1, 0, 41, 0, 0, 16),
        MEMBER(msg_request_data, ntlm_server, 0x1, 0, 51, 0, 0, 20),
        MEMBER(msg_request_data, http_digest_client, 0x1, 0, 78, 0, 0, 20),
        MEMBER(msg_request_data, export_blob, 0x1, 0, 95, 0, 0, 8),
        MEMBER(msg_request_data, import_blob, 0x1, 0, 98, 0, 0, 20),
        MEMBER(msg_request_data, reset_database, 0x1, 0, 102, 0, 0, 1),
        MEMBER(msg_request_data, http_digest_server, 0x1, 0, 92, 0, 0, 20),
        MEMBER(msg_request_data, dump_logs, 0x1, 0, 104, 0, 0, 1),
        MEMBER(msg_request_data, keepalive, 0x1, 0, 106, 0, 0, 1),
        MEMBER(msg_request_data, test_equal, 0x1, 0, 108, 0, 0, 28),
        MEMBER(msg_request_data, sign, 0x1, 0, 54, 0, 0, 32),
        MEMBER(msg_request_data, rsa_decrypt, 0x1, 0, 58, 0, 0, 32),
        MEMBER(msg_request_data, read_pubkey, 0x1, 0, 62, 0, 0, 16),
        MEMBER(msg_request_data, ll_rsa_crypt, 0x1, 0, 64, 0, 0, 36),
        // 190
        PROGRAM(0x40000000),
        PROGRAM(0x40000000),
        PROGRAM(0x40000001),
        // 193
        MEMBER(msg_reply_data, init, 0x1, 0, 111, 0, 0, 1),
        MEMBER(msg_reply_data, feature_available, 0x1, 0, 113, 0, 0, 1),
        MEMBER(msg_reply_data, store_secret, 0x1, 0, 115, 0, 0, 24),
        MEMBER(msg_reply_data, generate_secret, 0x1, 0, 124, 0, 0, 24),
        MEMBER(msg_reply_data, delete_secrets, 0x1, 0, 118, 0, 0, 8),
        MEMBER(msg_reply_data, get_list, 0x1, 0, 120, 0, 0, 4),
        MEMBER(msg_reply_data, read_secret, 0x1, 0, 122, 0, 0, 8),
        MEMBER(msg_reply_data, get_info, 0x1, 0, 132, 0, 0, 72),
        MEMBER(msg_reply_data, ntlm_server, 0x1, 0, 137, 0, 0, 17),
        MEMBER(msg_reply_data, http_digest_client, 0x1, 0, 150, 0, 0, 146),
        MEMBER(msg_reply_data, export_blob, 0x1, 0, 154, 0, 0, 8),
        MEMBER(msg_reply_data, import_blob, 0x1, 0, 156, 0, 0, 8),
        MEMBER(msg_reply_data, reset_database, 0x1, 0, 158, 0, 0, 8),
        MEMBER(msg_reply_data, http_digest_server, 0x1, 0, 152, 0, 0, 1),
        MEMBER(msg_reply_data, dump_logs, 0x1, 0, 160, 0, 0, 8),
        MEMBER(msg_reply_data, keepalive, 0x1, 0, 162, 0, 0, 1),
        MEMBER(msg_reply_data, test_equal, 0x1, 0, 164, 0, 0, 1),
        MEMBER(msg_reply_data, sign, 0x1, 0, 139, 0, 0, 8),
        MEMBER(msg_reply_data, rsa_decrypt, 0x1, 0, 141, 0, 0, 8),
        MEMBER(msg_reply_data, read_pubkey, 0x1, 0, 143, 0, 0, 8),
        MEMBER(msg_reply_data, ll_rsa_crypt, 0x1, 0, 145, 0, 0, 8),
        // 214
        MEMBER(vesk_return, result, 0x0, 0, 0, 1, 0, 4),
        MEMBER(vesk_return, backoff_seconds, 0x1, 0, 0, 0, 4, 4),
        END(vesk_return, 8),
        // 217
        MEMBER(vesk_chap_client_args, id, 0x0, 0, 0, 0, 0, 4),
        MEMBER(vesk_chap_client_args, challenge, 0x800, 0, 0, 0, 4, 4),
        MEMBER(vesk_chap_client_args, challenge_len, 0x1, 0, 0, 0, 8, 4),
        END(vesk_chap_client_args, 12),
        // 221
        MEMBER(vesk_chap_client_result, response, 0x1, 16, 0, 0, 0, 16),
        END(vesk_chap_client_result, 16),
        // 223
        MEMBER(msg_request, type, 0x40, 0, 0, 1, 0, 4),
        MEMBER(msg_request, fn_free, 0x4, 0, 0, 0, 4, 4),
        MEMBER(msg_request, msg, 0x81, 0, 169, 166, 8, 56),
        END(msg_request, 64),
        // 227
        MEMBER(msg_reply, result, 0x0, 0, 214, 0, 0, 8),
        MEMBER(msg_reply, fn_free, 0x4, 0, 0, 0, 8, 4),
        MEMBER(msg_reply, type, 0x40, 0, 0, 1, 12, 4),
        MEMBER(msg_reply, msg, 0x81, 0, 193, 190, 16, 152),
        END(msg_reply, 168),
    };
    // The caller gets the one shared vector and no copy, so references to its rows stay valid
    // until static objects are destroyed at exit.
    return rows;
}

#undef MEMBER
#undef END
#undef ELEMENT
#undef PROGRAM

// The unions, which have no terminator of their own: their size and alignment on the target.
struct UnionLayout {
    // Spelled like the type_name of the union's alternatives in schema_rows(), so the two can be
    // matched by content.
    const char* name;
    // The largest alternative rounded up to the alignment. The largest requests take 56 bytes,
    // already a multiple of 8. The largest reply, http_digest_client, takes 146, which rounds up
    // to 152.
    std::uint32_t target_size;
    // It is 8 because both unions contain 64-bit members, the permission_bounds fields among them.
    // This also places msg at 16 in msg_reply, directly behind the 16 bytes of the members before
    // it.
    std::uint32_t target_align;
    // Taken from the compiler, like the offset and size columns of SchemaRow, so it needs no
    // change when a member is added, while the target numbers do.
    std::size_t size;
    std::size_t align;
};
// The outer records follow from these numbers: msg_request is 8 + 56 = 64 bytes on the target and
// msg_reply is 16 + 152 = 168. A larger alternative therefore means changing this table, the msg
// row and the outer terminator together.
inline const UnionLayout UNION_LAYOUTS[] = {
    {"msg_request_data", 56, 8, sizeof(msg_request_data), alignof(msg_request_data)},
    {"msg_reply_data", 152, 8, sizeof(msg_reply_data), alignof(msg_reply_data)},
};

}  // namespace vesk_test

#endif  // VESK_SCHEMA_ROWS_H
