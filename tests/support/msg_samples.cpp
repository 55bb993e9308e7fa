// Samples of every message record, written against the record types themselves (not the schema
// table), and the deep comparison of two records as the schema walker reads their type.
#include "msg_samples.h"

#include <cstring>

#include "schema_walk.h"
#include "veskutils_tool.h"

namespace vesk_test {

namespace {

// Texts at their longest: N-1 characters and the NUL.
template <std::size_t N>
void fill_text(char (&text)[N], char seed) {
    // Written as i + 1 < N so that the last place stays free for the NUL. The alphabet wraps after
    // 26 letters: seed 3 starts at 'd', and seed 40 at 'o', since 40 % 26 is 14.
    for (std::size_t i = 0; i + 1 < N; ++i) text[i] = static_cast<char>('a' + (seed + i) % 26);
    text[N - 1] = '\0';
}

void fill_handle(vesk_handle& h, std::uint8_t seed) {
    // The step of 17 makes neighbouring bytes differ, so a shifted or cut copy is noticed: seed 8
    // gives 8, 25, 42 and so on, modulo 256.
    for (std::size_t i = 0; i < sizeof h.handle; ++i) h.handle[i] = static_cast<std::uint8_t>(seed + 17 * i);
}

// The length changes with the seed, so two blobs of one record often differ in size as well as in
// contents: seed 4 adds 4 bytes, seed 14 adds none. The bytes belong to the arena and the blob
// only points to them.
vesk_blob blob(SampleArena& arena, std::uint8_t seed) {
    vesk_blob b{};
    b.len = SAMPLE_BLOB_LEN + seed % 7;
    b.data = arena.bytes(b.len, seed);
    // Holds the same address as `data`, so both pointers lead to the one arena block.
    b._backptr = b.data;
    return b;
}

// Either absent, with length 0 and a null pointer, or filled like blob(). The lengths go by seed %
// 5 here: seed 12 adds 2 bytes.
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
// One character shorter than what string() makes, so the two kinds differ in length too. kNull
// gives a null pointer, not an empty text.
char* nullable_string(SampleArena& arena, Nullables n, char seed) {
    return n == Nullables::kNull ? nullptr : arena.string(SAMPLE_STRING_LEN - 1, seed);
}

// Largest value that program 1 accepts, so that every enum sits at its bound.
constexpr std::uint32_t ENUM_MAX = 20;
// The top bit is set and all eight bytes differ, so a value cut to 32 bits, sign-extended or with
// its halves swapped does not compare equal.
constexpr std::uint64_t U64_SAMPLE = 0xf1e2d3c4b5a69788u;

// ---- Comparison ---------------------------------------------------------------------------------

namespace walk = vesk::schema_walk;
using walk::member_kind;

constexpr const walk::table& TABLE = vesk::SCHEMA_TABLE;

// Dereferences the result without a test, so `number` must be that of a record in the table. The
// callers pass numbers taken from the table itself.
const schema_record& rec(std::uint32_t number) {
    return *walk::record_at(TABLE, number);
}

template <typename T>
T load(const std::uint8_t* p) {
    // Copied with memcpy because `p` is a plain byte address: reading through a cast pointer would
    // break the aliasing rules and could be misaligned. T must be trivially copyable.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first member, as the walker reads them, where record `b` of `type` differs from `a` (its
// path from the record, "msg.ntlm.session_key"); empty when they are equal. A text must end within
// its member in both.
std::string difference(std::uint32_t type, const std::uint8_t* a, const std::uint8_t* b,
                       const std::string& path) {
    // The rows from `type` up to the terminator, not included, are the members in order. Comparing
    // member by member leaves out the padding between them, which a memcmp of the whole record
    // would compare too.
    const std::uint32_t end = *walk::terminator_of(TABLE, type);
    // The counts and the tag are remembered from one row to the next: a count has to come before
    // its array and a tag before its union. Being locals, they start at 0 again in each nested
    // record and do not leak into or out of it.
    std::uint32_t count_a = 0;
    std::uint32_t count_b = 0;
    std::uint32_t tag = 0;
    for (std::uint32_t n = type; n < end; ++n) {
        const schema_record& m = rec(n);
        // The path is extended by the callers with "." or "[i].", so a difference deep inside
        // reads like the C expression for it.
        const std::string name = path + (m.member_name != nullptr ? m.member_name : "?");
        const std::uint8_t* pa = a + m.u.m.member_offset;
        const std::uint8_t* pb = b + m.u.m.member_offset;
        const std::uint32_t size = m.u.m.member_size;
        std::string why;
        switch (walk::kind_of(TABLE, m)) {
            case member_kind::flag:
            case member_kind::u32:
            case member_kind::u64:
            case member_kind::enumeration:
            case member_kind::bytes:
                // Compared by their bytes, the member's full size, so an integer needs no case for
                // its width.
                if (std::memcmp(pa, pb, size) != 0) return name;
                // Taken from `a` alone: the comparison just above has shown that `b` holds the
                // same value.
                if (walk::has(m, SCHEMA_FLAG_TAG)) tag = load<std::uint32_t>(pa);
                break;
            case member_kind::text:
                // The search for the NUL is limited to the member and comes first, since strcmp
                // would run past a text that has none. Bytes after the NUL are not compared.
                if (std::memchr(pa, 0, size) == nullptr || std::memchr(pb, 0, size) == nullptr ||
                    std::strcmp(reinterpret_cast<const char*>(pa), reinterpret_cast<const char*>(pb)) != 0)
                    return name;
                break;
            case member_kind::count:
                count_a = load<std::uint32_t>(pa);
                count_b = load<std::uint32_t>(pb);
                // Returns at once, so that further down `count_a` is the number of elements of
                // both arrays and neither is read past its end.
                if (count_a != count_b) return name;
                break;
            case member_kind::string: {
                const char* sa = load<const char*>(pa);
                const char* sb = load<const char*>(pb);
                // A null pointer and an empty text are different values here; two null pointers
                // are equal. strcmp runs only when both are set.
                if ((sa == nullptr) != (sb == nullptr) || (sa != nullptr && std::strcmp(sa, sb) != 0))
                    return name;
                break;
            }
            case member_kind::record:
                // The nested record lies inside this one, so `pa` and `pb` are already its
                // addresses. No difference leaves `why` empty and the loop goes on.
                why = difference(m.u.m.type_ref, pa, pb, name + ".");
                break;
            case member_kind::record_pointer: {
                const std::uint8_t* ra = load<const std::uint8_t*>(pa);
                const std::uint8_t* rb = load<const std::uint8_t*>(pb);
                // One null and one set pointer is a difference of the member itself, without a
                // look at the contents. Two nulls are equal and skip the descent.
                if ((ra == nullptr) != (rb == nullptr)) return name;
                if (ra != nullptr) why = difference(m.u.m.type_ref, ra, rb, name + ".");
                break;
            }
            case member_kind::array_pointer:
            case member_kind::untyped_pointer:
            case member_kind::inline_array: {
                // An inline array starts within the record, at the member's own address; the other
                // two kinds hold a pointer there that has to be loaded first.
                const bool is_inline = walk::kind_of(TABLE, m) == member_kind::inline_array;
                const std::uint8_t* da = is_inline ? pa : load<const std::uint8_t*>(pa);
                const std::uint8_t* db = is_inline ? pb : load<const std::uint8_t*>(pb);
                if ((da == nullptr) != (db == nullptr)) return name;
                // Both are null and there is nothing to read. Their counts have been compared at
                // the count member already.
                if (da == nullptr) break;
                // For a typed pointer `type_ref` leads to a row that describes one element. An
                // inline array has its element type in its own row, and an untyped pointer has no
                // such row.
                const schema_record* element =
                    is_inline || m.u.m.type_ref == 0 ? nullptr : &rec(m.u.m.type_ref);
                // 0 stands for elements without a record type, which are compared as raw bytes
                // further down.
                const std::uint32_t element_type = is_inline            ? m.u.m.type_ref
                                                   : element != nullptr ? element->u.m.type_ref
                                                                        : 0;
                // The distance between two elements. For an inline array it is the member's size,
                // which is thus that of one element; without an element row it is 1, so the count
                // is then a number of bytes.
                const std::uint32_t element_size = is_inline            ? size
                                                   : element != nullptr ? element->u.m.member_size
                                                                        : 1;
                for (std::uint32_t i = 0; i < count_a && why.empty(); ++i) {
                    // Widened to size_t before the multiplication, so that a large count does not
                    // wrap at 32 bits.
                    const std::size_t at = std::size_t{i} * element_size;
                    if (element_type == 0) {
                        // Names the array without an index; only elements that are records get
                        // one, as in "handles[1].".
                        if (std::memcmp(da + at, db + at, element_size) != 0) why = name;
                    } else {
                        why =
                            difference(element_type, da + at, db + at, name + "[" + std::to_string(i) + "].");
                    }
                }
                break;
            }
            case member_kind::union_of:
                // Goes through the alternatives until there are no more and compares the one whose
                // label equals the tag. The others share its storage and would read it with the
                // wrong types. If no label fits, the union adds no difference.
                for (std::uint32_t i = 0; const schema_record* alt = walk::alternative(TABLE, m, i); ++i) {
                    if (*walk::case_label(TABLE, m.u.m.program_ref, i) != tag) continue;
                    // Both the union's own offset and that of the alternative count towards the
                    // address, and both names appear in the path.
                    why = difference(alt->u.m.type_ref, pa + alt->u.m.member_offset,
                                     pb + alt->u.m.member_offset, name + "." + alt->member_name + ".");
                    break;
                }
                break;
            // Rows of these kinds are passed over and do not make two records differ.
            case member_kind::local:
            case member_kind::placeholder:
            case member_kind::invalid:
                break;
        }
        // The breaks above leave only the switch, so what a nested comparison found is returned
        // here, before the next member is looked at.
        if (!why.empty()) return why;
    }
    return "";
}

}  // namespace

std::uint8_t* SampleArena::block(std::size_t len) {
    // A length of 0 still gets one byte, so the result is a real address and not confused with an
    // absent value. The vector may move its owning pointers as it grows, but the blocks stay where
    // they are, so addresses given out earlier remain valid.
    blocks_.push_back(std::make_unique<std::uint8_t[]>(len != 0 ? len : 1));  // zero-filled
    return blocks_.back().get();
}

// Steps by 31 where fill_handle() steps by 17, so a blob and a handle with the same seed soon
// differ: seed 4 gives 4, 35, 66.
std::uint8_t* SampleArena::bytes(std::size_t len, std::uint8_t seed) {
    std::uint8_t* b = block(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + 31 * i);
    return b;
}

char* SampleArena::string(std::size_t len, char seed) {
    // One byte more than the text; the block is zero-filled, so the NUL is already there. The
    // characters run through the 95 printable ones from the space on: seed 'a' is 97, 97 % 95 is
    // 2, and the text starts with '"'.
    auto* s = reinterpret_cast<char*>(block(len + 1));
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(' ' + (seed + i) % 95);
    return s;
}

vesk_handle_list* SampleArena::handles(std::uint32_t num, std::uint8_t seed) {
    // The handles follow the header in the same block, so the list is one allocation of the arena
    // and is not freed by itself.
    auto* list =
        reinterpret_cast<vesk_handle_list*>(block(sizeof(vesk_handle_list) + num * sizeof(vesk_handle)));
    list->num = num;
    for (std::uint32_t i = 0; i < num; ++i)
        fill_handle(list->handles[i], static_cast<std::uint8_t>(seed + i));
    // Each handle gets the next seed, so entries in the wrong order are noticed: with seed 6 the
    // first starts with 6 and the second with 7.
    return list;
}

// Fills the one member of `msg` that `type` selects and leaves the rest zero. Each filled buffer
// has a seed of its own, so two fields that were exchanged show up. The record is returned by
// value but its pointers lead into `arena`, which must outlive it.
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
            // This list is set for both values of `n`, unlike the one of an imported blob, which
            // is null for kNull.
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
            // The arguments are a record behind a pointer, so they come from the arena too: a
            // local would be gone when the request is returned.
            auto* args = arena.make<vesk_ntlm_server_args>();
            // A handle behind a pointer, not within the record, and present whatever `n` is.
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
            // A handle with fixed size here, while the client's arguments take the nonce as a
            // text.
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
            // One below the bound, so that the mode differs from the one in a signing request.
            m.rsa_decrypt.mode = ENUM_MAX - 1;
            break;
        case MSG_TYPE_READ_PUBKEY:
            fill_handle(m.read_pubkey.handle, 28);
            break;
        case MSG_TYPE_LL_RSA_CRYPT:
            fill_handle(m.ll_rsa_crypt.handle, 29);
            m.ll_rsa_crypt.intext = blob(arena, 30);
            // Four different bytes, so a change of byte order cannot go unseen.
            m.ll_rsa_crypt.padding = 0x01020304u;
            m.ll_rsa_crypt.rsa_crypt_mode = ENUM_MAX;
            break;
        // An unknown type is kept in `r.type` with a zeroed `msg`; the caller gets no error.
        default:
            break;
    }
    return r;
}

// Built like sample_request(), with seeds from 31 on, so a reply's buffers are not filled from the
// seeds of a request. The arena must outlive the reply as well.
msg_reply sample_reply(msg_type type, Nullables n, SampleArena& arena) {
    msg_reply r{};
    // Set for each type, also for those without contents, so a reply never has an all-zero result.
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
            // The complement, 0x0e1d2c3b4a596877, differs from `permission_bounds` in each bit, so
            // the two 64-bit members cannot be exchanged unnoticed.
            m.get_info.info.flags = ~U64_SAMPLE;
            break;
        case MSG_TYPE_NTLM_SERVER:
            m.ntlm_server.result.success = 1;
            // Counts down from 0xf0, so the key differs from the rising patterns of the handles
            // and blobs.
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

// `type` must be the number of the record's first row and both pointers must lead to records of
// that type, since the addresses are computed from the table alone. The path starts empty, so a
// result begins with the member's name.
std::string record_difference(std::uint32_t type, const void* a, const void* b) {
    return difference(type, static_cast<const std::uint8_t*>(a), static_cast<const std::uint8_t*>(b), "");
}

// Compares the whole request from its root record, so a different `type` is reported too and not
// just the contents.
std::string request_difference(const msg_request& a, const msg_request& b) {
    return record_difference(vesk::msg_request_schema.type, &a, &b);
}

std::string reply_difference(const msg_reply& a, const msg_reply& b) {
    return record_difference(vesk::msg_reply_schema.type, &a, &b);
}

}  // namespace vesk_test
