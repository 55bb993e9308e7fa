// Schema table: every message record member by member, as the serializer walks it. Sizing,
// encoding and decoding are the serializer's; this file only describes.
#include "veskutils/schema.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal.h"
#include "veskutils_tool.h"

namespace {

using std::uint32_t;
using std::uint8_t;

// ---- Programs -----------------------------------------------------------------------------------

// Every program here tests one value against the 21 message tags (or, for program 1, against
// 0..20: all enum members share it).
using case_list = std::array<uint8_t, MSG_TYPE_COUNT>;

// First value: VALUE CONST x EQ; each further value: VALUE CONST x EQ OR; then END.
constexpr std::size_t PROGRAM_LEN = 4 + 5 * (MSG_TYPE_COUNT - 1) + 1;
// The division rounds up: (105 + 43) / 44 gives 3. Rounding down would give 2 and leave bytes 88
// to 104, END among them, without a record.
constexpr uint32_t PROGRAM_RECORDS = (PROGRAM_LEN + SCHEMA_PROGRAM_BYTES - 1) / SCHEMA_PROGRAM_BYTES;
// Pins the results because type numbers depend on them. A 22nd tag would make the program 110
// bytes long, which still fits 3 records, but each union would gain an alternative and the later
// numbers would move, so the build stops here first.
static_assert(PROGRAM_LEN == 105 && PROGRAM_RECORDS == 3);

// Written out by hand, so it has to keep pace with MSG_TYPE_COUNT: an array with fewer
// initializers than elements fills the rest with 0 and still compiles.
constexpr case_list ENUM_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The tag of each alternative in the unions' declaration order, which is not the tag order.
constexpr case_list UNION_CASES = {MSG_TYPE_INIT,           MSG_TYPE_FEATURE_AVAILABLE,
                                   MSG_TYPE_STORE_SECRET,   MSG_TYPE_GENERATE_SECRET,
                                   MSG_TYPE_DELETE_SECRETS, MSG_TYPE_GET_LIST,
                                   MSG_TYPE_READ_SECRET,    MSG_TYPE_GET_INFO,
                                   MSG_TYPE_NTLM_SERVER,    MSG_TYPE_HTTP_DIGEST_CLIENT,
                                   MSG_TYPE_EXPORT_BLOB,    MSG_TYPE_IMPORT_BLOB,
                                   MSG_TYPE_RESET_DATABASE, MSG_TYPE_HTTP_DIGEST_SERVER,
                                   MSG_TYPE_DUMP_LOGS,      MSG_TYPE_KEEPALIVE,
                                   MSG_TYPE_TEST_EQUAL,     MSG_TYPE_SIGN,
                                   MSG_TYPE_RSA_DECRYPT,    MSG_TYPE_READ_PUBKEY,
                                   MSG_TYPE_LL_RSA_CRYPT};

// Builds the complete test in postfix order. For ENUM_VALUES it starts VALUE CONST 0 EQ, VALUE
// CONST 1 EQ OR, VALUE CONST 2 EQ OR, so a single running result is carried from one comparison to
// the next. The writes fill the array exactly, and one write too many would be a compile error,
// since the table is evaluated at build time.
constexpr std::array<uint8_t, PROGRAM_LEN> program_bytes(const case_list& values) {
    std::array<uint8_t, PROGRAM_LEN> bytes{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        bytes[at++] = SCHEMA_OP_VALUE;
        bytes[at++] = SCHEMA_OP_CONST;
        // The operand follows its CONST as one raw byte, so a compared value has to fit in
        // uint8_t. An operand may equal an opcode's number; only its position tells them apart.
        bytes[at++] = values[i];
        bytes[at++] = SCHEMA_OP_EQ;
        // The first comparison has no earlier result to combine with, which is why it takes 4
        // bytes and each later one 5.
        if (i > 0) bytes[at++] = SCHEMA_OP_OR;
    }
    // Here `at` is 4 + 5 * 20 = 104, the last index of the array.
    bytes[at++] = SCHEMA_OP_END;
    return bytes;
}

// Record `index` (from 0) of the program over `values`: the next 44 bytes, zero after the end.
constexpr schema_record program_record(const case_list& values, uint32_t index) {
    // The whole program is rebuilt for each record and only one slice of it is kept. The slices do
    // not respect comparison boundaries: record 2 begins at byte 88, which is the OR closing the
    // 18th comparison, so the three records make sense only when joined in order.
    const std::array<uint8_t, PROGRAM_LEN> bytes = program_bytes(values);
    // Choosing `program` here makes it the active member of the union and zeroes it, so bytes the
    // loop below leaves alone stay 0. The names are null because a program belongs to no record
    // type, and the span check at the end of the file relies on that.
    schema_record record{.flags = SCHEMA_FLAG_PROGRAM,
                         .u = {.program = {}},
                         .member_name = nullptr,
                         .type_name = nullptr,
                         .reserved3 = {}};
    // The flag goes on record 2 alone and closes the run of three. Set on an earlier record, it
    // would end the program before its END.
    if (index + 1 == PROGRAM_RECORDS) record.flags |= SCHEMA_FLAG_LAST;
    for (std::size_t i = 0; i < SCHEMA_PROGRAM_BYTES; ++i) {
        // Record 0 takes bytes 0 to 43, record 1 bytes 44 to 87, and record 2 starts at 88.
        const std::size_t at = index * SCHEMA_PROGRAM_BYTES + i;
        // Record 2 has only 17 bytes left to copy, 88 to 104. Without the bound, `at` would run on
        // to 131, past the end of the array.
        if (at < PROGRAM_LEN) record.u.program[i] = bytes[at];
    }
    return record;
}

// ---- Member records -----------------------------------------------------------------------------

// A member as the compiler lays it out: the table follows the host's layout (on the 32-bit target,
// exactly the agreed numbers; the layout test holds them).
struct field {
    // Name of the enclosing type as spelled in the macro call, or a made-up `__array_...` name for
    // an array element. It has to equal the name in TYPE_SPANS.
    const char* type_name;
    // The member's own name, or one of the markers `__struct_padding` and `__array` on records
    // that stand for no real member.
    const char* member_name;
    // Distance in bytes from the start of the enclosing type. For a union alternative it is 0, and
    // for a terminator it is the size of the whole type.
    std::size_t offset;
    // Size in bytes; 0 on a terminator, and the size of a single element where an array is
    // described by its element.
    std::size_t size;
};

// The member's own size; for a pointer member the pointer's, which is what the table holds.
template <typename M>
constexpr std::size_t size_of() {
    return sizeof(M);  // NOLINT(bugprone-sizeof-expression): a pointer's size is meant
}

// Takes names, offset and size from the one declaration, so a renamed or moved member cannot leave
// the table out of step: the macro either follows the change or fails to compile. It expands to a
// `field`, which one of the builder functions below turns into a record.
#define FIELD(T, m)                                         \
    field {                                                 \
#T, #m, offsetof(T, m), size_of < decltype(T::m)>() \
    }
// An inline array of records (`handles` of vesk_handle_list) is described by one element.
#define ELEMENT_FIELD(T, m)                     \
    field {                                     \
#T, #m, offsetof(T, m), sizeof(T::m[0]) \
    }
// Closes a record type. Its offset is sizeof(T) with size 0, so the full size, trailing padding
// included, can be read from the table even when the last member ends earlier. It counts as one
// record in the type numbers; array elements, unions and programs have no terminator.
#define TERMINATOR(T) record(field{#T, "__struct_padding", sizeof(T), 0}, SCHEMA_FLAG_LAST)
// The element type of the array that pointer member `m` of `T` holds.
#define ARRAY_ELEMENT(T, m) \
    record(field{"__array_" #T "_" #m, "__array", 0, sizeof(T::m[0])}, SCHEMA_FLAG_ARRAY | SCHEMA_FLAG_LAST)
// A union's alternative is a reference to the record type it holds. Each one carries the LAST
// flag, unlike the members of a record, where only the end is marked. The n-th alternative belongs
// to the n-th comparison in UNION_CASES: generate_secret is fourth in both. The build checks
// compare how many there are, not their order, so a change to one list has to be made in the other
// and in both unions.
#define ALTERNATIVE(U, m, type) record(FIELD(U, m), SCHEMA_FLAG_LAST, 0, type)

// The explicit cast is needed because brace initialization rejects an implicit narrowing from a
// 64-bit size_t. A value above 32 bits would lose its upper bits without a diagnostic.
constexpr uint32_t word(std::size_t value) {
    return static_cast<uint32_t>(value);
}

// The single place where member records are made; the builders below differ only in the arguments
// they pass. A `type_ref` or `program_ref` of 0 means there is none, which works because record
// numbers start at 1.
constexpr schema_record record(const field& f, uint32_t flags, uint32_t count = 0, uint32_t type_ref = 0,
                               uint32_t program_ref = 0) {
    // Naming `m` makes it the active member of the union, where program_record picks `program`.
    // Build-time code may read only the active one, so a reader has to test for a program record
    // before touching `u.m`.
    return schema_record{.flags = flags,
                         .u = {.m = {.reserved0 = 0,
                                     .member_offset = word(f.offset),
                                     .member_size = word(f.size),
                                     .count = count,
                                     .reserved1 = {},
                                     .type_ref = type_ref,
                                     .program_ref = program_ref,
                                     .reserved2 = {}}},
                         .member_name = f.member_name,
                         .type_name = f.type_name,
                         .reserved3 = {}};
}

// A record type's last member that ends at the record's size.
constexpr schema_record last(schema_record r) {
    // Adds to the flags already there, so it can wrap any builder. A type whose final member stops
    // short of the record's size leaves the wrapper out, as request_generate_secret does, and its
    // terminator then carries the only LAST flag.
    r.flags |= SCHEMA_FLAG_LAST;
    return r;
}

// The shared program opens the table and numbering starts at 1, so its number is 1 and 0 stays
// free to mean no reference.
constexpr uint32_t PROGRAM_ENUM = 1;

// flag, u32, u64
constexpr schema_record plain(const field& f) {
    // Flags, count and both references are all 0. The other builders that set no flag are told
    // apart from this one by a single field: bytes() by its count, inline_record() by its type
    // reference, enumeration() by its program reference.
    return record(f, 0);
}
// Refers to program 1 whatever enum the member has, so `mode`, `type` and `feature` are all
// described by the same range 0 to 20 and not by the values of their own enum.
constexpr schema_record enumeration(const field& f) {
    return record(f, 0, 0, 0, PROGRAM_ENUM);
}
// An enumeration with the TAG flag added. Each of the two envelopes has exactly one, and it stands
// before the union whose program compares against the same message tags.
constexpr schema_record tag(const field& f) {
    return record(f, SCHEMA_FLAG_TAG, 0, 0, PROGRAM_ENUM);
}
// Elements are single bytes, so the count equals the member's size. The nonzero count is what
// marks the member as an array and not a plain number.
constexpr schema_record bytes(const field& f) {
    return record(f, 0, word(f.size));
}
// The table lists the length of some text fields and leaves it 0 on others.
constexpr schema_record text(const field& f) {
    return record(f, SCHEMA_FLAG_TEXT);
}
// Same as text() but with the size repeated as the count. Only the two members of
// vesk_http_digest_client_result use it; changing a field from one form to the other alters the
// published table.
constexpr schema_record counted_text(const field& f) {
    return record(f, SCHEMA_FLAG_TEXT, word(f.size));
}
// Neither a count nor a type reference is set, so the record itself says nothing about the
// string's length.
constexpr schema_record string(const field& f) {
    return record(f, SCHEMA_FLAG_STRING);
}
// For strings that may be absent, such as `qop` or `password`. The flag is the only difference
// from string(), so the choice of builder in the table is what decides whether null is described
// as allowed.
constexpr schema_record nullable_string(const field& f) {
    return record(f, SCHEMA_FLAG_STRING | SCHEMA_FLAG_NULLABLE);
}
// The nested record lies inside its parent, so the size is that of the whole nested type and no
// POINTER flag is set. `type` has to be the number of a type that stands earlier in the table.
constexpr schema_record inline_record(const field& f, uint32_t type) {
    return record(f, 0, 0, type);
}
// `type` 0: bytes of no described type.
constexpr schema_record pointer(const field& f, uint32_t type) {
    return record(f, SCHEMA_FLAG_POINTER, 0, type);
}
// Used where the target may be missing: the data of vesk_nullable_blob and the handle lists of
// request_import_blob and reply_get_list. vesk_blob uses pointer() for its data, and that flag is
// the main difference between the two blob types.
constexpr schema_record nullable_pointer(const field& f, uint32_t type) {
    return record(f, SCHEMA_FLAG_POINTER | SCHEMA_FLAG_NULLABLE, 0, type);
}
// In each of the three types that have one, this record comes directly before the pointer or
// inline array that holds the elements. Keep the two adjacent when adding a type of that shape.
constexpr schema_record count(const field& f) {
    return record(f, SCHEMA_FLAG_COUNT);
}
// Marks `_backptr` and `fn_free`. They are still listed with their offset and size, so the table
// covers the type without an unexplained gap.
constexpr schema_record local(const field& f) {
    return record(f, SCHEMA_FLAG_LOCAL);
}
// Stands for the dummy member of `empty`. Messages without content refer to that type, so each
// union alternative has a type to point at.
constexpr schema_record placeholder(const field& f) {
    return record(f, SCHEMA_FLAG_PLACEHOLDER);
}
// The count stays 0 and the size is that of one element, so the record does not tell how many
// there are; the COUNT record before it does. Unlike an ARRAY_ELEMENT record, it is a member of a
// type and names its element type by reference.
constexpr schema_record inline_array(const field& f, uint32_t element_type) {
    return record(f, SCHEMA_FLAG_ARRAY, 0, element_type);
}
// The one builder that sets both references: `union_type` is the first alternative and `program`
// the comparisons that select among them. For msg_request these are 169 and 166.
constexpr schema_record union_of(const field& f, uint32_t union_type, uint32_t program) {
    return record(f, SCHEMA_FLAG_UNION, 0, union_type, program);
}

// ---- Type numbers ---------------------------------------------------------------------------------

// Each type's number is the previous one's plus its record count (members and terminator). The
// static_asserts after the table check every span against the records, so a miscounted type fails
// the build instead of shifting every later reference.
constexpr uint32_t TYPE_EMPTY = PROGRAM_ENUM + PROGRAM_RECORDS;
// `empty` has one member and a terminator, hence + 2. TYPE_EMPTY is 1 + 3 = 4, so this is 6.
constexpr uint32_t TYPE_NULLABLE_BLOB_DATA = TYPE_EMPTY + 2;
// An array element type is a single record without a terminator, hence + 1, giving 7.
constexpr uint32_t TYPE_NULLABLE_BLOB = TYPE_NULLABLE_BLOB_DATA + 1;
constexpr uint32_t TYPE_REQUEST_INIT = TYPE_NULLABLE_BLOB + 3;
constexpr uint32_t TYPE_REQUEST_FEATURE_AVAILABLE = TYPE_REQUEST_INIT + 3;
constexpr uint32_t TYPE_BLOB_DATA = TYPE_REQUEST_FEATURE_AVAILABLE + 2;
// Again a lone array element: 15 + 1 = 16.
constexpr uint32_t TYPE_BLOB = TYPE_BLOB_DATA + 1;
constexpr uint32_t TYPE_REQUEST_STORE_SECRET = TYPE_BLOB + 4;
constexpr uint32_t TYPE_HANDLE = TYPE_REQUEST_STORE_SECRET + 4;
constexpr uint32_t TYPE_HANDLE_LIST = TYPE_HANDLE + 2;
// Three members and the terminator: 26 + 4 = 30. An inline array counts as one record however many
// elements it holds.
constexpr uint32_t TYPE_REQUEST_DELETE_SECRETS = TYPE_HANDLE_LIST + 4;
constexpr uint32_t TYPE_REQUEST_GET_LIST = TYPE_REQUEST_DELETE_SECRETS + 2;
constexpr uint32_t TYPE_REQUEST_READ_SECRET = TYPE_REQUEST_GET_LIST + 2;
// The order of these constants is the order of the records in the table, not of the union
// alternatives, where generate_secret comes before delete_secrets. Moving a type means moving its
// constant, its records and its span together.
constexpr uint32_t TYPE_REQUEST_GENERATE_SECRET = TYPE_REQUEST_READ_SECRET + 2;
constexpr uint32_t TYPE_REQUEST_GET_INFO = TYPE_REQUEST_GENERATE_SECRET + 5;
constexpr uint32_t TYPE_NTLM_SERVER_ARGS = TYPE_REQUEST_GET_INFO + 2;
constexpr uint32_t TYPE_REQUEST_NTLM_SERVER = TYPE_NTLM_SERVER_ARGS + 8;
constexpr uint32_t TYPE_REQUEST_SIGN = TYPE_REQUEST_NTLM_SERVER + 3;
constexpr uint32_t TYPE_REQUEST_RSA_DECRYPT = TYPE_REQUEST_SIGN + 4;
constexpr uint32_t TYPE_REQUEST_READ_PUBKEY = TYPE_REQUEST_RSA_DECRYPT + 4;
constexpr uint32_t TYPE_REQUEST_LL_RSA_CRYPT = TYPE_REQUEST_READ_PUBKEY + 2;
constexpr uint32_t TYPE_HTTP_DIGEST_CLIENT_ARGS = TYPE_REQUEST_LL_RSA_CRYPT + 5;
constexpr uint32_t TYPE_REQUEST_HTTP_DIGEST_CLIENT = TYPE_HTTP_DIGEST_CLIENT_ARGS + 9;
constexpr uint32_t TYPE_HTTP_DIGEST_SERVER_ARGS = TYPE_REQUEST_HTTP_DIGEST_CLIENT + 3;
constexpr uint32_t TYPE_REQUEST_HTTP_DIGEST_SERVER = TYPE_HTTP_DIGEST_SERVER_ARGS + 11;
constexpr uint32_t TYPE_REQUEST_EXPORT_BLOB = TYPE_REQUEST_HTTP_DIGEST_SERVER + 3;
constexpr uint32_t TYPE_REQUEST_IMPORT_BLOB = TYPE_REQUEST_EXPORT_BLOB + 3;
constexpr uint32_t TYPE_REQUEST_RESET_DATABASE = TYPE_REQUEST_IMPORT_BLOB + 4;
constexpr uint32_t TYPE_REQUEST_DUMP_LOGS = TYPE_REQUEST_RESET_DATABASE + 2;
constexpr uint32_t TYPE_REQUEST_KEEPALIVE = TYPE_REQUEST_DUMP_LOGS + 2;
constexpr uint32_t TYPE_REQUEST_TEST_EQUAL = TYPE_REQUEST_KEEPALIVE + 2;
// Replies start here, at 111. They reuse the blob, handle and `empty` types above, since a
// reference may only point backwards.
constexpr uint32_t TYPE_REPLY_INIT = TYPE_REQUEST_TEST_EQUAL + 3;
constexpr uint32_t TYPE_REPLY_FEATURE_AVAILABLE = TYPE_REPLY_INIT + 2;
constexpr uint32_t TYPE_REPLY_STORE_SECRET = TYPE_REPLY_FEATURE_AVAILABLE + 2;
constexpr uint32_t TYPE_REPLY_DELETE_SECRETS = TYPE_REPLY_STORE_SECRET + 3;
constexpr uint32_t TYPE_REPLY_GET_LIST = TYPE_REPLY_DELETE_SECRETS + 2;
constexpr uint32_t TYPE_REPLY_READ_SECRET = TYPE_REPLY_GET_LIST + 2;
constexpr uint32_t TYPE_REPLY_GENERATE_SECRET = TYPE_REPLY_READ_SECRET + 2;
// A type used by just one message still has to come before it: vesk_secret_info takes 127 to 131,
// and reply_get_info, which embeds it, starts at 132.
constexpr uint32_t TYPE_SECRET_INFO = TYPE_REPLY_GENERATE_SECRET + 3;
constexpr uint32_t TYPE_REPLY_GET_INFO = TYPE_SECRET_INFO + 5;
constexpr uint32_t TYPE_NTLM_SERVER_RESULT = TYPE_REPLY_GET_INFO + 2;
constexpr uint32_t TYPE_REPLY_NTLM_SERVER = TYPE_NTLM_SERVER_RESULT + 3;
constexpr uint32_t TYPE_REPLY_SIGN = TYPE_REPLY_NTLM_SERVER + 2;
constexpr uint32_t TYPE_REPLY_RSA_DECRYPT = TYPE_REPLY_SIGN + 2;
constexpr uint32_t TYPE_REPLY_READ_PUBKEY = TYPE_REPLY_RSA_DECRYPT + 2;
constexpr uint32_t TYPE_REPLY_LL_RSA_CRYPT = TYPE_REPLY_READ_PUBKEY + 2;
constexpr uint32_t TYPE_HTTP_DIGEST_CLIENT_RESULT = TYPE_REPLY_LL_RSA_CRYPT + 2;
constexpr uint32_t TYPE_REPLY_HTTP_DIGEST_CLIENT = TYPE_HTTP_DIGEST_CLIENT_RESULT + 3;
constexpr uint32_t TYPE_REPLY_HTTP_DIGEST_SERVER = TYPE_REPLY_HTTP_DIGEST_CLIENT + 2;
constexpr uint32_t TYPE_REPLY_EXPORT_BLOB = TYPE_REPLY_HTTP_DIGEST_SERVER + 2;
constexpr uint32_t TYPE_REPLY_IMPORT_BLOB = TYPE_REPLY_EXPORT_BLOB + 2;
constexpr uint32_t TYPE_REPLY_RESET_DATABASE = TYPE_REPLY_IMPORT_BLOB + 2;
constexpr uint32_t TYPE_REPLY_DUMP_LOGS = TYPE_REPLY_RESET_DATABASE + 2;
constexpr uint32_t TYPE_REPLY_KEEPALIVE = TYPE_REPLY_DUMP_LOGS + 2;
constexpr uint32_t TYPE_REPLY_TEST_EQUAL = TYPE_REPLY_KEEPALIVE + 2;
// The comparisons of the request union, 166 to 168. The reply union has its own copy of the same
// program at 190.
constexpr uint32_t PROGRAM_REQUEST_CASES = TYPE_REPLY_TEST_EQUAL + 2;
constexpr uint32_t TYPE_REQUEST_DATA = PROGRAM_REQUEST_CASES + PROGRAM_RECORDS;
// A union takes one record per alternative and no terminator, so the step is 21: 169 + 21 = 190.
constexpr uint32_t PROGRAM_REPLY_CASES = TYPE_REQUEST_DATA + MSG_TYPE_COUNT;
constexpr uint32_t TYPE_REPLY_DATA = PROGRAM_REPLY_CASES + PROGRAM_RECORDS;
constexpr uint32_t TYPE_RETURN = TYPE_REPLY_DATA + MSG_TYPE_COUNT;
constexpr uint32_t TYPE_CHAP_CLIENT_ARGS = TYPE_RETURN + 3;
constexpr uint32_t TYPE_CHAP_CLIENT_RESULT = TYPE_CHAP_CLIENT_ARGS + 4;
constexpr uint32_t TYPE_REQUEST = TYPE_CHAP_CLIENT_RESULT + 2;
constexpr uint32_t TYPE_REPLY = TYPE_REQUEST + 4;
// One past the last record: msg_reply has four members and a terminator, 227 + 5 = 232. The checks
// below use it as an exclusive end, so the table has 231 records.
constexpr uint32_t TABLE_END = TYPE_REPLY + 5;

// The numbers the serializer's peers were built against.
static_assert(TYPE_REQUEST == 223 && TYPE_REPLY == 227 && TABLE_END == vesk::SCHEMA_RECORD_COUNT + 1);
// Pins the middle of the table as well, since two miscounts that cancel out could leave the three
// numbers above unchanged.
static_assert(PROGRAM_REQUEST_CASES == 166 && PROGRAM_REPLY_CASES == 190);

}  // namespace

namespace vesk {

// Types follow each other so that every type and program stands before the records that refer to
// it, and each union's program just before the union.
constexpr schema_record schema_table[] = {
    program_record(ENUM_VALUES, 0),
    program_record(ENUM_VALUES, 1),
    program_record(ENUM_VALUES, 2),

    last(placeholder(FIELD(empty, dummy))),
    TERMINATOR(empty),

    ARRAY_ELEMENT(vesk_nullable_blob, data),

    count(FIELD(vesk_nullable_blob, len)),
    last(nullable_pointer(FIELD(vesk_nullable_blob, data), TYPE_NULLABLE_BLOB_DATA)),
    TERMINATOR(vesk_nullable_blob),

    inline_record(FIELD(request_init, keyinput), TYPE_NULLABLE_BLOB),
    last(inline_record(FIELD(request_init, database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(request_init),

    last(enumeration(FIELD(request_feature_available, feature))),
    TERMINATOR(request_feature_available),

    ARRAY_ELEMENT(vesk_blob, data),

    local(FIELD(vesk_blob, _backptr)),
    count(FIELD(vesk_blob, len)),
    last(pointer(FIELD(vesk_blob, data), TYPE_BLOB_DATA)),
    TERMINATOR(vesk_blob),

    plain(FIELD(request_store_secret, permission_bounds)),
    text(FIELD(request_store_secret, group)),
    last(inline_record(FIELD(request_store_secret, secret), TYPE_BLOB)),
    TERMINATOR(request_store_secret),

    last(bytes(FIELD(vesk_handle, handle))),
    TERMINATOR(vesk_handle),

    local(FIELD(vesk_handle_list, _backptr)),
    count(FIELD(vesk_handle_list, num)),
    inline_array(ELEMENT_FIELD(vesk_handle_list, handles), TYPE_HANDLE),
    TERMINATOR(vesk_handle_list),

    last(pointer(FIELD(request_delete_secrets, handles), TYPE_HANDLE_LIST)),
    TERMINATOR(request_delete_secrets),

    last(text(FIELD(request_get_list, matcher))),
    TERMINATOR(request_get_list),

    last(inline_record(FIELD(request_read_secret, handle), TYPE_HANDLE)),
    TERMINATOR(request_read_secret),

    plain(FIELD(request_generate_secret, permission_bounds)),
    text(FIELD(request_generate_secret, group)),
    enumeration(FIELD(request_generate_secret, type)),
    plain(FIELD(request_generate_secret, len)),  // ends 4 bytes short of the record
    TERMINATOR(request_generate_secret),

    last(inline_record(FIELD(request_get_info, handle), TYPE_HANDLE)),
    TERMINATOR(request_get_info),

    pointer(FIELD(vesk_ntlm_server_args, server_challenge), TYPE_HANDLE),
    inline_record(FIELD(vesk_ntlm_server_args, nt_response), TYPE_NULLABLE_BLOB),
    inline_record(FIELD(vesk_ntlm_server_args, lm_response), TYPE_NULLABLE_BLOB),
    inline_record(FIELD(vesk_ntlm_server_args, username), TYPE_BLOB),
    inline_record(FIELD(vesk_ntlm_server_args, domain_name), TYPE_NULLABLE_BLOB),
    inline_record(FIELD(vesk_ntlm_server_args, session_key), TYPE_NULLABLE_BLOB),
    last(plain(FIELD(vesk_ntlm_server_args, negotiate_flags))),
    TERMINATOR(vesk_ntlm_server_args),

    inline_record(FIELD(request_ntlm_server, handle), TYPE_HANDLE),
    last(pointer(FIELD(request_ntlm_server, args), TYPE_NTLM_SERVER_ARGS)),
    TERMINATOR(request_ntlm_server),

    inline_record(FIELD(request_sign, handle), TYPE_HANDLE),
    inline_record(FIELD(request_sign, signee), TYPE_BLOB),
    last(enumeration(FIELD(request_sign, mode))),
    TERMINATOR(request_sign),

    inline_record(FIELD(request_rsa_decrypt, handle), TYPE_HANDLE),
    inline_record(FIELD(request_rsa_decrypt, ciphertext), TYPE_BLOB),
    last(enumeration(FIELD(request_rsa_decrypt, mode))),
    TERMINATOR(request_rsa_decrypt),

    last(inline_record(FIELD(request_read_pubkey, handle), TYPE_HANDLE)),
    TERMINATOR(request_read_pubkey),

    inline_record(FIELD(request_ll_rsa_crypt, handle), TYPE_HANDLE),
    inline_record(FIELD(request_ll_rsa_crypt, intext), TYPE_BLOB),
    plain(FIELD(request_ll_rsa_crypt, padding)),
    last(enumeration(FIELD(request_ll_rsa_crypt, rsa_crypt_mode))),
    TERMINATOR(request_ll_rsa_crypt),

    nullable_string(FIELD(vesk_http_digest_client_args, algorithm)),
    nullable_string(FIELD(vesk_http_digest_client_args, qop)),
    string(FIELD(vesk_http_digest_client_args, username)),
    string(FIELD(vesk_http_digest_client_args, realm)),
    string(FIELD(vesk_http_digest_client_args, method)),
    string(FIELD(vesk_http_digest_client_args, uri)),
    string(FIELD(vesk_http_digest_client_args, nonce)),
    last(nullable_string(FIELD(vesk_http_digest_client_args, nonce_count))),
    TERMINATOR(vesk_http_digest_client_args),

    inline_record(FIELD(request_http_digest_client, handle), TYPE_HANDLE),
    last(pointer(FIELD(request_http_digest_client, args), TYPE_HTTP_DIGEST_CLIENT_ARGS)),
    TERMINATOR(request_http_digest_client),

    string(FIELD(vesk_http_digest_server_args, response)),
    nullable_string(FIELD(vesk_http_digest_server_args, algorithm)),
    nullable_string(FIELD(vesk_http_digest_server_args, qop)),
    string(FIELD(vesk_http_digest_server_args, username)),
    string(FIELD(vesk_http_digest_server_args, realm)),
    string(FIELD(vesk_http_digest_server_args, method)),
    string(FIELD(vesk_http_digest_server_args, uri)),
    inline_record(FIELD(vesk_http_digest_server_args, nonce), TYPE_HANDLE),
    nullable_string(FIELD(vesk_http_digest_server_args, cnonce)),
    last(nullable_string(FIELD(vesk_http_digest_server_args, nonce_count))),
    TERMINATOR(vesk_http_digest_server_args),

    inline_record(FIELD(request_http_digest_server, handle), TYPE_HANDLE),
    last(pointer(FIELD(request_http_digest_server, args), TYPE_HTTP_DIGEST_SERVER_ARGS)),
    TERMINATOR(request_http_digest_server),

    nullable_string(FIELD(request_export_blob, box_pw)),
    last(nullable_string(FIELD(request_export_blob, enc_pw))),
    TERMINATOR(request_export_blob),

    inline_record(FIELD(request_import_blob, blob), TYPE_BLOB),
    nullable_pointer(FIELD(request_import_blob, handles), TYPE_HANDLE_LIST),
    last(nullable_string(FIELD(request_import_blob, password))),
    TERMINATOR(request_import_blob),

    last(inline_record(FIELD(request_reset_database, dummy), TYPE_EMPTY)),
    TERMINATOR(request_reset_database),

    last(inline_record(FIELD(request_dump_logs, dummy), TYPE_EMPTY)),
    TERMINATOR(request_dump_logs),

    last(inline_record(FIELD(request_keepalive, dummy), TYPE_EMPTY)),
    TERMINATOR(request_keepalive),

    inline_record(FIELD(request_test_equal, handle), TYPE_HANDLE),
    last(inline_record(FIELD(request_test_equal, testee), TYPE_BLOB)),
    TERMINATOR(request_test_equal),

    last(inline_record(FIELD(reply_init, dummy), TYPE_EMPTY)),
    TERMINATOR(reply_init),

    last(plain(FIELD(reply_feature_available, is_available))),
    TERMINATOR(reply_feature_available),

    inline_record(FIELD(reply_store_secret, handle), TYPE_HANDLE),
    last(inline_record(FIELD(reply_store_secret, updated_database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_store_secret),

    last(inline_record(FIELD(reply_delete_secrets, updated_database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_delete_secrets),

    last(nullable_pointer(FIELD(reply_get_list, handles), TYPE_HANDLE_LIST)),
    TERMINATOR(reply_get_list),

    last(inline_record(FIELD(reply_read_secret, secret), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_read_secret),

    inline_record(FIELD(reply_generate_secret, handle), TYPE_HANDLE),
    last(inline_record(FIELD(reply_generate_secret, updated_database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_generate_secret),

    inline_record(FIELD(vesk_secret_info, handle), TYPE_HANDLE),
    text(FIELD(vesk_secret_info, group_name)),
    plain(FIELD(vesk_secret_info, permission_bounds)),
    last(plain(FIELD(vesk_secret_info, flags))),
    TERMINATOR(vesk_secret_info),

    last(inline_record(FIELD(reply_get_info, info), TYPE_SECRET_INFO)),
    TERMINATOR(reply_get_info),

    plain(FIELD(vesk_ntlm_server_result, success)),
    last(bytes(FIELD(vesk_ntlm_server_result, exported_key))),
    TERMINATOR(vesk_ntlm_server_result),

    last(inline_record(FIELD(reply_ntlm_server, result), TYPE_NTLM_SERVER_RESULT)),
    TERMINATOR(reply_ntlm_server),

    last(inline_record(FIELD(reply_sign, signature), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_sign),

    last(inline_record(FIELD(reply_rsa_decrypt, cleartext), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_rsa_decrypt),

    last(inline_record(FIELD(reply_read_pubkey, pubkey), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_read_pubkey),

    last(inline_record(FIELD(reply_ll_rsa_crypt, outtext), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_ll_rsa_crypt),

    counted_text(FIELD(vesk_http_digest_client_result, cnonce)),
    last(counted_text(FIELD(vesk_http_digest_client_result, response))),
    TERMINATOR(vesk_http_digest_client_result),

    last(inline_record(FIELD(reply_http_digest_client, result), TYPE_HTTP_DIGEST_CLIENT_RESULT)),
    TERMINATOR(reply_http_digest_client),

    last(plain(FIELD(reply_http_digest_server, auth_successful))),
    TERMINATOR(reply_http_digest_server),

    last(inline_record(FIELD(reply_export_blob, blob), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_export_blob),

    last(inline_record(FIELD(reply_import_blob, updated_database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_import_blob),

    last(inline_record(FIELD(reply_reset_database, updated_database), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_reset_database),

    last(inline_record(FIELD(reply_dump_logs, logs), TYPE_NULLABLE_BLOB)),
    TERMINATOR(reply_dump_logs),

    last(inline_record(FIELD(reply_keepalive, dummy), TYPE_EMPTY)),
    TERMINATOR(reply_keepalive),

    last(plain(FIELD(reply_test_equal, is_equal))),
    TERMINATOR(reply_test_equal),

    program_record(UNION_CASES, 0),
    program_record(UNION_CASES, 1),
    program_record(UNION_CASES, 2),

    ALTERNATIVE(msg_request_data, init, TYPE_REQUEST_INIT),
    ALTERNATIVE(msg_request_data, feature_available, TYPE_REQUEST_FEATURE_AVAILABLE),
    ALTERNATIVE(msg_request_data, store_secret, TYPE_REQUEST_STORE_SECRET),
    ALTERNATIVE(msg_request_data, generate_secret, TYPE_REQUEST_GENERATE_SECRET),
    ALTERNATIVE(msg_request_data, delete_secrets, TYPE_REQUEST_DELETE_SECRETS),
    ALTERNATIVE(msg_request_data, get_list, TYPE_REQUEST_GET_LIST),
    ALTERNATIVE(msg_request_data, read_secret, TYPE_REQUEST_READ_SECRET),
    ALTERNATIVE(msg_request_data, get_info, TYPE_REQUEST_GET_INFO),
    ALTERNATIVE(msg_request_data, ntlm_server, TYPE_REQUEST_NTLM_SERVER),
    ALTERNATIVE(msg_request_data, http_digest_client, TYPE_REQUEST_HTTP_DIGEST_CLIENT),
    ALTERNATIVE(msg_request_data, export_blob, TYPE_REQUEST_EXPORT_BLOB),
    ALTERNATIVE(msg_request_data, import_blob, TYPE_REQUEST_IMPORT_BLOB),
    ALTERNATIVE(msg_request_data, reset_database, TYPE_REQUEST_RESET_DATABASE),
    ALTERNATIVE(msg_request_data, http_digest_server, TYPE_REQUEST_HTTP_DIGEST_SERVER),
    ALTERNATIVE(msg_request_data, dump_logs, TYPE_REQUEST_DUMP_LOGS),
    ALTERNATIVE(msg_request_data, keepalive, TYPE_REQUEST_KEEPALIVE),
    ALTERNATIVE(msg_request_data, test_equal, TYPE_REQUEST_TEST_EQUAL),
    ALTERNATIVE(msg_request_data, sign, TYPE_REQUEST_SIGN),
    ALTERNATIVE(msg_request_data, rsa_decrypt, TYPE_REQUEST_RSA_DECRYPT),
    ALTERNATIVE(msg_request_data, read_pubkey, TYPE_REQUEST_READ_PUBKEY),
    ALTERNATIVE(msg_request_data, ll_rsa_crypt, TYPE_REQUEST_LL_RSA_CRYPT),

    program_record(UNION_CASES, 0),
    program_record(UNION_CASES, 1),
    program_record(UNION_CASES, 2),

    ALTERNATIVE(msg_reply_data, init, TYPE_REPLY_INIT),
    ALTERNATIVE(msg_reply_data, feature_available, TYPE_REPLY_FEATURE_AVAILABLE),
    ALTERNATIVE(msg_reply_data, store_secret, TYPE_REPLY_STORE_SECRET),
    ALTERNATIVE(msg_reply_data, generate_secret, TYPE_REPLY_GENERATE_SECRET),
    ALTERNATIVE(msg_reply_data, delete_secrets, TYPE_REPLY_DELETE_SECRETS),
    ALTERNATIVE(msg_reply_data, get_list, TYPE_REPLY_GET_LIST),
    ALTERNATIVE(msg_reply_data, read_secret, TYPE_REPLY_READ_SECRET),
    ALTERNATIVE(msg_reply_data, get_info, TYPE_REPLY_GET_INFO),
    ALTERNATIVE(msg_reply_data, ntlm_server, TYPE_REPLY_NTLM_SERVER),
    ALTERNATIVE(msg_reply_data, http_digest_client, TYPE_REPLY_HTTP_DIGEST_CLIENT),
    ALTERNATIVE(msg_reply_data, export_blob, TYPE_REPLY_EXPORT_BLOB),
    ALTERNATIVE(msg_reply_data, import_blob, TYPE_REPLY_IMPORT_BLOB),
    ALTERNATIVE(msg_reply_data, reset_database, TYPE_REPLY_RESET_DATABASE),
    ALTERNATIVE(msg_reply_data, http_digest_server, TYPE_REPLY_HTTP_DIGEST_SERVER),
    ALTERNATIVE(msg_reply_data, dump_logs, TYPE_REPLY_DUMP_LOGS),
    ALTERNATIVE(msg_reply_data, keepalive, TYPE_REPLY_KEEPALIVE),
    ALTERNATIVE(msg_reply_data, test_equal, TYPE_REPLY_TEST_EQUAL),
    ALTERNATIVE(msg_reply_data, sign, TYPE_REPLY_SIGN),
    ALTERNATIVE(msg_reply_data, rsa_decrypt, TYPE_REPLY_RSA_DECRYPT),
    ALTERNATIVE(msg_reply_data, read_pubkey, TYPE_REPLY_READ_PUBKEY),
    ALTERNATIVE(msg_reply_data, ll_rsa_crypt, TYPE_REPLY_LL_RSA_CRYPT),

    enumeration(FIELD(vesk_return, result)),
    last(plain(FIELD(vesk_return, backoff_seconds))),
    TERMINATOR(vesk_return),

    plain(FIELD(vesk_chap_client_args, id)),
    pointer(FIELD(vesk_chap_client_args, challenge), 0),
    last(plain(FIELD(vesk_chap_client_args, challenge_len))),
    TERMINATOR(vesk_chap_client_args),

    last(bytes(FIELD(vesk_chap_client_result, response))),
    TERMINATOR(vesk_chap_client_result),

    tag(FIELD(msg_request, type)),
    local(FIELD(msg_request, fn_free)),
    last(union_of(FIELD(msg_request, msg), TYPE_REQUEST_DATA, PROGRAM_REQUEST_CASES)),
    TERMINATOR(msg_request),

    inline_record(FIELD(msg_reply, result), TYPE_RETURN),
    local(FIELD(msg_reply, fn_free)),
    tag(FIELD(msg_reply, type)),
    last(union_of(FIELD(msg_reply, msg), TYPE_REPLY_DATA, PROGRAM_REPLY_CASES)),
    TERMINATOR(msg_reply),
};

// An entry point into the table: the number of the envelope's first record, the record count and
// the table itself. Numbers count from 1, so 223 is the element at index 222, the tag of
// msg_request.
constexpr schema_type_ref msg_request_schema = {TYPE_REQUEST, SCHEMA_RECORD_COUNT, schema_table};
// Shares the table with the request schema and differs only in its starting number, 227.
constexpr schema_type_ref msg_reply_schema = {TYPE_REPLY, SCHEMA_RECORD_COUNT, schema_table};

}  // namespace vesk

#undef FIELD
#undef ELEMENT_FIELD
#undef TERMINATOR
#undef ARRAY_ELEMENT
#undef ALTERNATIVE

namespace {

// ---- Build-time checks of the table ---------------------------------------------------------------

// Where each type starts and what it is called (no name: a program).
struct type_span {
    // Number of the type's first record. The end is not stored: it is the next entry's `first`, or
    // TABLE_END for the last one.
    uint32_t first;
    // The type name that each record of the span has to carry.
    const char* name;
};

// Must list the types and programs in table order without gaps. If an entry is left out, the span
// before it appears to reach over the missing one, and the checks below fail. A new type therefore
// needs a constant, its records and a line here.
constexpr type_span TYPE_SPANS[] = {
    {PROGRAM_ENUM, nullptr},
    {TYPE_EMPTY, "empty"},
    {TYPE_NULLABLE_BLOB_DATA, "__array_vesk_nullable_blob_data"},
    {TYPE_NULLABLE_BLOB, "vesk_nullable_blob"},
    {TYPE_REQUEST_INIT, "request_init"},
    {TYPE_REQUEST_FEATURE_AVAILABLE, "request_feature_available"},
    {TYPE_BLOB_DATA, "__array_vesk_blob_data"},
    {TYPE_BLOB, "vesk_blob"},
    {TYPE_REQUEST_STORE_SECRET, "request_store_secret"},
    {TYPE_HANDLE, "vesk_handle"},
    {TYPE_HANDLE_LIST, "vesk_handle_list"},
    {TYPE_REQUEST_DELETE_SECRETS, "request_delete_secrets"},
    {TYPE_REQUEST_GET_LIST, "request_get_list"},
    {TYPE_REQUEST_READ_SECRET, "request_read_secret"},
    {TYPE_REQUEST_GENERATE_SECRET, "request_generate_secret"},
    {TYPE_REQUEST_GET_INFO, "request_get_info"},
    {TYPE_NTLM_SERVER_ARGS, "vesk_ntlm_server_args"},
    {TYPE_REQUEST_NTLM_SERVER, "request_ntlm_server"},
    {TYPE_REQUEST_SIGN, "request_sign"},
    {TYPE_REQUEST_RSA_DECRYPT, "request_rsa_decrypt"},
    {TYPE_REQUEST_READ_PUBKEY, "request_read_pubkey"},
    {TYPE_REQUEST_LL_RSA_CRYPT, "request_ll_rsa_crypt"},
    {TYPE_HTTP_DIGEST_CLIENT_ARGS, "vesk_http_digest_client_args"},
    {TYPE_REQUEST_HTTP_DIGEST_CLIENT, "request_http_digest_client"},
    {TYPE_HTTP_DIGEST_SERVER_ARGS, "vesk_http_digest_server_args"},
    {TYPE_REQUEST_HTTP_DIGEST_SERVER, "request_http_digest_server"},
    {TYPE_REQUEST_EXPORT_BLOB, "request_export_blob"},
    {TYPE_REQUEST_IMPORT_BLOB, "request_import_blob"},
    {TYPE_REQUEST_RESET_DATABASE, "request_reset_database"},
    {TYPE_REQUEST_DUMP_LOGS, "request_dump_logs"},
    {TYPE_REQUEST_KEEPALIVE, "request_keepalive"},
    {TYPE_REQUEST_TEST_EQUAL, "request_test_equal"},
    {TYPE_REPLY_INIT, "reply_init"},
    {TYPE_REPLY_FEATURE_AVAILABLE, "reply_feature_available"},
    {TYPE_REPLY_STORE_SECRET, "reply_store_secret"},
    {TYPE_REPLY_DELETE_SECRETS, "reply_delete_secrets"},
    {TYPE_REPLY_GET_LIST, "reply_get_list"},
    {TYPE_REPLY_READ_SECRET, "reply_read_secret"},
    {TYPE_REPLY_GENERATE_SECRET, "reply_generate_secret"},
    {TYPE_SECRET_INFO, "vesk_secret_info"},
    {TYPE_REPLY_GET_INFO, "reply_get_info"},
    {TYPE_NTLM_SERVER_RESULT, "vesk_ntlm_server_result"},
    {TYPE_REPLY_NTLM_SERVER, "reply_ntlm_server"},
    {TYPE_REPLY_SIGN, "reply_sign"},
    {TYPE_REPLY_RSA_DECRYPT, "reply_rsa_decrypt"},
    {TYPE_REPLY_READ_PUBKEY, "reply_read_pubkey"},
    {TYPE_REPLY_LL_RSA_CRYPT, "reply_ll_rsa_crypt"},
    {TYPE_HTTP_DIGEST_CLIENT_RESULT, "vesk_http_digest_client_result"},
    {TYPE_REPLY_HTTP_DIGEST_CLIENT, "reply_http_digest_client"},
    {TYPE_REPLY_HTTP_DIGEST_SERVER, "reply_http_digest_server"},
    {TYPE_REPLY_EXPORT_BLOB, "reply_export_blob"},
    {TYPE_REPLY_IMPORT_BLOB, "reply_import_blob"},
    {TYPE_REPLY_RESET_DATABASE, "reply_reset_database"},
    {TYPE_REPLY_DUMP_LOGS, "reply_dump_logs"},
    {TYPE_REPLY_KEEPALIVE, "reply_keepalive"},
    {TYPE_REPLY_TEST_EQUAL, "reply_test_equal"},
    {PROGRAM_REQUEST_CASES, nullptr},
    {TYPE_REQUEST_DATA, "msg_request_data"},
    {PROGRAM_REPLY_CASES, nullptr},
    {TYPE_REPLY_DATA, "msg_reply_data"},
    {TYPE_RETURN, "vesk_return"},
    {TYPE_CHAP_CLIENT_ARGS, "vesk_chap_client_args"},
    {TYPE_CHAP_CLIENT_RESULT, "vesk_chap_client_result"},
    {TYPE_REQUEST, "msg_request"},
    {TYPE_REPLY, "msg_reply"},
};

using vesk::SCHEMA_TABLE;
using vesk::schema_walk::is_program;
using vesk::schema_walk::record_at;

// Two nulls match, and a null never matches a name. Names are compared by content because whether
// equal string literals share one address is unspecified. The null test comes first since a
// string_view cannot be built from a null pointer.
constexpr bool names_match(const char* a, const char* b) {
    return a == nullptr || b == nullptr ? a == b : std::string_view(a) == std::string_view(b);
}

// The walker, going from type to type, finds each type where its span says, and every record of
// a span names the span's type: a miscounted type, or two run together, fails here.
constexpr bool spans_match_records() {
    constexpr std::size_t n = std::size(TYPE_SPANS);
    // Nothing before the first span would be looked at otherwise, as the loop only follows the
    // spans from one to the next.
    if (TYPE_SPANS[0].first != 1) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t end = i + 1 < n ? TYPE_SPANS[i + 1].first : TABLE_END;
        // Rejects empty and descending spans before the subtraction below, which is unsigned and
        // would wrap to a huge value.
        if (end <= TYPE_SPANS[i].first) return false;
        // Compares the extent the walker finds from the records' flags with the one the constants
        // claim. For vesk_blob, 16 up to 20, both have to be 4.
        if (vesk::schema_walk::type_extent(SCHEMA_TABLE, TYPE_SPANS[i].first) != end - TYPE_SPANS[i].first)
            return false;
        // The extent alone would not notice two neighbouring types of equal length listed in
        // swapped order; the names do.
        for (uint32_t number = TYPE_SPANS[i].first; number < end; ++number) {
            const schema_record& r = *record_at(SCHEMA_TABLE, number);
            if (!names_match(r.type_name, TYPE_SPANS[i].name)) return false;
            // Programs are exactly the spans without a name. This also catches a program record
            // standing inside a type, or a member record inside a program.
            if (is_program(r) != (TYPE_SPANS[i].name == nullptr)) return false;
        }
    }
    return true;
}

// Tells whether `number` is the first record of a span of the wanted kind: a program if `program`
// is true, otherwise a type. Starts are strictly ascending, so at most one span matches and the
// first hit decides.
constexpr bool starts_span(uint32_t number, bool program) {
    for (const type_span& span : TYPE_SPANS)
        if (span.first == number) return (span.name == nullptr) == program;
    // Reached for a number in the middle of a span. 17, for example, is the second record of
    // vesk_blob and no valid target.
    return false;
}

// References point backwards, at the first record of a type or a program.
constexpr bool references_resolve() {
    // Covers the numbers 1 to 231; 0 is no record.
    for (uint32_t number = 1; number < TABLE_END; ++number) {
        const schema_record& r = *record_at(SCHEMA_TABLE, number);
        // A program record holds bytes in place of member data. It has no references, and reading
        // `u.m` from it would not be a constant expression, so the check could not be evaluated at
        // build time.
        if (is_program(r)) continue;
        // 0 stands for no reference and passes. Requiring a smaller number than the record's own
        // rules out self-references and cycles, so following references from type to type always
        // comes to an end.
        if (r.u.m.type_ref != 0 && (r.u.m.type_ref >= number || !starts_span(r.u.m.type_ref, false)))
            return false;
        // The same rule for programs, with the kind reversed. The union member of msg_request is
        // record 225 and refers to program 166, which passes; 167 would fail as the middle of a
        // program.
        if (r.u.m.program_ref != 0 && (r.u.m.program_ref >= number || !starts_span(r.u.m.program_ref, true)))
            return false;
    }
    // Holds for the terminators and plain members too, whose references are 0.
    return true;
}

// Ties the records actually written to the published count; the assert on TABLE_END ties the
// constants to the same count. A record added without its constant, or the reverse, breaks one of
// the two.
static_assert(std::size(vesk::schema_table) == vesk::SCHEMA_RECORD_COUNT);
// Evaluated entirely by the compiler, so these checks cost nothing at run time.
static_assert(spans_match_records(), "a type's record count does not match its records");
static_assert(references_resolve(), "a type or program reference misses the start of its target");
// An envelope, an operation record, its argument record and a blob in it.
static_assert(vesk::schema_walk::nesting_depth(SCHEMA_TABLE, TYPE_REQUEST) == 4 &&
              vesk::schema_walk::nesting_depth(SCHEMA_TABLE, TYPE_REPLY) == 4);
// A union has one alternative per comparison of its program.
static_assert(TYPE_REQUEST_DATA + MSG_TYPE_COUNT == PROGRAM_REPLY_CASES &&
              TYPE_REPLY_DATA + MSG_TYPE_COUNT == TYPE_RETURN);
// The added 2 and 3 are the positions of `msg` within its envelope: records 225 and 230. A member
// inserted before `msg` means adjusting them.
static_assert(record_at(SCHEMA_TABLE, TYPE_REQUEST + 2)->u.m.member_size == sizeof(msg_request_data) &&
              record_at(SCHEMA_TABLE, TYPE_REPLY + 3)->u.m.member_size == sizeof(msg_reply_data));

}  // namespace
