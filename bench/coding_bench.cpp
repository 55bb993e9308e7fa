// Coding benchmarks: one round trip (size, encode, decode, free) of the
// library's records next to nanopb and msgpack-c coding the same shapes (the
// same fields and byte counts), with a memcpy of the library's encoded bytes
// as the floor. Each shape also has the library's phases on their own, with
// the heap calls each makes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "coding_shapes.pb.h"
#include "malloc_count.h"
#include "veskutils/msg_coding.h"

namespace {

// These sizes and the constants below feed the library's records and the nanopb ones alike, so a
// change here changes the compared shapes together.
constexpr std::uint32_t SECRET_LEN = 32;
constexpr std::uint32_t HANDLE_COUNT = 64;
constexpr std::uint32_t HANDLE_LEN = 16;
constexpr std::uint32_t BLOB_LEN = 65536;
constexpr std::uint64_t PERMISSION_BOUNDS = 0x1f00ff;
// 32 characters: the most a group field holds.
const char GROUP[] = "vpn-client-certificates-group-01";
// The 33 bytes are 32 characters and the terminator. The copies below use `sizeof GROUP`, so they
// carry the terminator into the group field as well.
static_assert(sizeof GROUP == 33, "a full group name");

const char DIGEST_ALGORITHM[] = "MD5-sess";
const char DIGEST_QOP[] = "auth";
const char DIGEST_USERNAME[] = "admin";
const char DIGEST_REALM[] = "quenvale@device.local";
const char DIGEST_METHOD[] = "GET";
const char DIGEST_URI[] = "/api/v1/status?verbose=1";
const char DIGEST_NONCE[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char DIGEST_NONCE_COUNT[] = "00000001";

// Gives repeatable bytes without a random source: byte i is (i * 131 + 7) mod 256, so the run
// starts 7, 138, 13. As 131 is odd, the values repeat only after 256 bytes.
std::vector<std::uint8_t> pattern(std::size_t len) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

// ---- The shapes as the library's records -------------------------------------

struct shapes {
    // The records further down hold pointers into `secret`, `digest_args` and `list`, not copies.
    // The object must therefore outlive the benchmarks that use them, and a copied `shapes` would
    // still point into the first one.
    std::vector<std::uint8_t> secret = pattern(SECRET_LEN);
    std::vector<std::uint8_t> handle = pattern(HANDLE_LEN);
    vesk_http_digest_client_args digest_args = {};
    vesk_handle_list* list = nullptr;
    msg_request store_secret = {};
    msg_request keepalive = {};
    msg_request digest = {};
    msg_reply get_list = {};

    shapes() {
        store_secret.type = MSG_TYPE_STORE_SECRET;
        store_secret.msg.store_secret.permission_bounds = PERMISSION_BOUNDS;
        std::memcpy(store_secret.msg.store_secret.group, GROUP, sizeof GROUP);
        store_secret.msg.store_secret.secret.len = SECRET_LEN;
        store_secret.msg.store_secret.secret.data = secret.data();

        keepalive.type = MSG_TYPE_KEEPALIVE;

        // The argument fields are plain `char*` while the texts are constant arrays, hence the
        // casts. Nothing may write through these pointers.
        digest_args.algorithm = const_cast<char*>(DIGEST_ALGORITHM);
        digest_args.qop = const_cast<char*>(DIGEST_QOP);
        digest_args.username = const_cast<char*>(DIGEST_USERNAME);
        digest_args.realm = const_cast<char*>(DIGEST_REALM);
        digest_args.method = const_cast<char*>(DIGEST_METHOD);
        digest_args.uri = const_cast<char*>(DIGEST_URI);
        digest_args.nonce = const_cast<char*>(DIGEST_NONCE);
        digest_args.nonce_count = const_cast<char*>(DIGEST_NONCE_COUNT);
        digest.type = MSG_TYPE_HTTP_DIGEST_CLIENT;
        std::memcpy(digest.msg.http_digest_client.handle.handle, handle.data(), HANDLE_LEN);
        digest.msg.http_digest_client.args = &digest_args;

        // The list is one block with the handles right behind the header: 64 handles of 16 bytes
        // add 1024 bytes to the size of the struct.
        list = static_cast<vesk_handle_list*>(
            std::calloc(1, sizeof(vesk_handle_list) + HANDLE_COUNT * HANDLE_LEN));
        list->num = HANDLE_COUNT;
        for (std::uint32_t i = 0; i < HANDLE_COUNT; ++i) {
            std::vector<std::uint8_t> h = pattern(HANDLE_LEN);
            // The first byte becomes the index, so the 64 handles differ from one another although
            // the pattern is the same for each.
            h[0] = static_cast<std::uint8_t>(i);
            std::memcpy(list->handles[i].handle, h.data(), HANDLE_LEN);
        }
        get_list.type = MSG_TYPE_GET_LIST;
        get_list.msg.get_list.handles = list;
    }
};

// Built on the first call and kept until the program ends, which is what keeps the pointers inside
// the registered records valid. The nanopb builders take their bytes from the same object.
const shapes& the_shapes() {
    static const shapes s;
    return s;
}

// A store-secret request with a blob of `len` bytes.
struct blob_request {
    std::vector<std::uint8_t> blob;
    msg_request request = {};
    // `request` points into this object's own `blob`. A copy of `request` alone is shallow, so the
    // `blob_request` must stay alive, with its blob unchanged in size, while such a copy is in
    // use.
    explicit blob_request(std::size_t len) : blob(pattern(len)) {
        request.type = MSG_TYPE_STORE_SECRET;
        request.msg.store_secret.permission_bounds = PERMISSION_BOUNDS;
        std::memcpy(request.msg.store_secret.group, GROUP, sizeof GROUP);
        request.msg.store_secret.secret.len = static_cast<std::uint32_t>(len);
        request.msg.store_secret.secret.data = blob.data();
    }
};

// ---- The library ---------------------------------------------------------------

// The library's three coding calls for one side of the link.
template <typename Record>
struct vesk_coder {
    // Holding the calls as function pointers lets one template time both requests and replies.
    // `decode` returns nothing, so its outcome is judged by whether it set the record pointer.
    std::uint32_t (*len)(const Record*);
    void (*encode)(Record*, std::uint32_t, std::uint8_t*);
    void (*decode)(const std::uint8_t*, std::uint32_t, Record**);
};
constexpr vesk_coder<msg_request> REQUEST_CODER{msg_calc_encoded_request_len, msg_encode_request,
                                                msg_decode_request};
constexpr vesk_coder<msg_reply> REPLY_CODER{msg_calc_encoded_reply_len, msg_encode_reply, msg_decode_reply};

// size + encode + decode + free of a record; the buffer stands in for the
// transport message of exactly the computed size.
template <typename Record>
void vesk_round_trip(benchmark::State& state, const vesk_coder<Record>& coder, Record record) {
    // `record` is the function's own copy because `encode` takes a pointer to non-const; the data
    // its pointers lead to is still shared. The buffer is allocated here, outside the timed loop.
    std::vector<std::uint8_t> buf(coder.len(&record));
    // Read after the buffer exists, so that its allocation does not count towards
    // `mallocs_per_op`.
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        // The size is computed again in each pass because sizing is part of the measured round
        // trip, though the result equals the buffer's length.
        std::uint32_t len = coder.len(&record);
        coder.encode(&record, len, buf.data());
        // Reset to null in each pass, so that a decode which sets nothing is seen as a failure and
        // not as the previous record.
        Record* out = nullptr;
        coder.decode(buf.data(), len, &out);
        if (out == nullptr) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        // One free releases the whole decoded record, nested data included. It is inside the timed
        // loop and so part of the result.
        std::free(out);
    }
    // An average over the run: if decoding made one heap call and the other steps none, the
    // counter would read 1.
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
    state.counters["wire_bytes"] = static_cast<double>(buf.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

// A plain function with a fixed record type, which registration can take together with the record
// to pass. The reply version below does the same with the other coder.
void vesk_request_round_trip(benchmark::State& state, msg_request request) {
    vesk_round_trip(state, REQUEST_CODER, request);
}

void vesk_reply_round_trip(benchmark::State& state, msg_reply reply) {
    vesk_round_trip(state, REPLY_CODER, reply);
}

// The values index the `names` arrays at registration, so their order must stay size, encode,
// decode.
enum phase : int { PHASE_SIZE = 0, PHASE_ENCODE = 1, PHASE_DECODE = 2 };

// One phase alone, to show where the time and the heap calls go.
void vesk_request_phase(benchmark::State& state, msg_request request, phase which) {
    // Sizing and encoding once before the loop gives the decode phase valid bytes to read and the
    // encode phase a buffer of the right length.
    std::uint32_t len = msg_calc_encoded_request_len(&request);
    std::vector<std::uint8_t> buf(len);
    msg_encode_request(&request, len, buf.data());
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        if (which == PHASE_SIZE) {
            // The result is not used otherwise, so it is handed to DoNotOptimize to keep the call
            // from being dropped as dead code.
            benchmark::DoNotOptimize(msg_calc_encoded_request_len(&request));
        } else if (which == PHASE_ENCODE) {
            msg_encode_request(&request, len, buf.data());
            // ClobberMemory makes the compiler treat the bytes in `buf` as read, so the writes to
            // it have to take place.
            benchmark::ClobberMemory();
        } else {
            // Decode with its one free: pausing the timer would cost more than both.
            msg_request* out = nullptr;
            msg_decode_request(buf.data(), len, &out);
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
    }
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
}

// The floor: copying the library's encoded bytes once.
void memcpy_floor(benchmark::State& state, std::size_t len) {
    // The source is a pattern of the given length, not a real encoding. A copy's cost depends on
    // the length, and the length is what registration takes from the library.
    std::vector<std::uint8_t> from = pattern(len);
    std::vector<std::uint8_t> to(len);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), len);
        benchmark::ClobberMemory();
    }
    state.counters["wire_bytes"] = static_cast<double>(len);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// ---- nanopb ----------------------------------------------------------------------

// Static records, as nanopb is used: decoding fills a caller's struct and
// allocates nothing, so there is nothing to free.
template <typename T>
void nanopb_round_trip(benchmark::State& state, const pb_msgdesc_t* fields, const T& record) {
    // This first sizing gives the buffer its length before timing starts. The record does not
    // change, so the size found in each pass is the same.
    std::size_t size = 0;
    if (!pb_get_encoded_size(&size, fields, &record)) {
        state.SkipWithError("nanopb size failed");
        return;
    }
    std::vector<std::uint8_t> buf(size);
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        std::size_t len = 0;
        // `ok` is carried through the steps with `&&`: after one failure the remaining coding
        // calls are skipped, and a single test below reports it.
        bool ok = pb_get_encoded_size(&len, fields, &record);
        pb_ostream_t out = pb_ostream_from_buffer(buf.data(), len);
        ok = ok && pb_encode(&out, fields, &record);
        // The input ends at `bytes_written`, so the decoder sees exactly what this pass encoded
        // and no leftover from an earlier one.
        pb_istream_t in = pb_istream_from_buffer(buf.data(), out.bytes_written);
        // Left uninitialised on purpose of cost is not needed here to be correct: pb_decode sets
        // the fields to their defaults before it reads the message.
        T decoded;
        ok = ok && pb_decode(&in, fields, &decoded);
        if (!ok) {
            state.SkipWithError("nanopb round trip failed");
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
    state.counters["wire_bytes"] = static_cast<double>(buf.size());
}

// Builds the same request as `shapes::store_secret`, but with the secret's bytes inside the
// struct. The result holds no pointers and can be copied freely.
Request nanopb_store_secret() {
    Request r = Request_init_zero;
    r.type = MSG_TYPE_STORE_SECRET;
    // `which_msg` selects the union member that nanopb encodes. It must name the member filled in
    // below, or the fields would be read as another message.
    r.which_msg = Request_store_secret_tag;
    r.msg.store_secret.permission_bounds = PERMISSION_BOUNDS;
    std::memcpy(r.msg.store_secret.group, GROUP, sizeof GROUP);
    r.msg.store_secret.secret.size = SECRET_LEN;
    std::memcpy(r.msg.store_secret.secret.bytes, the_shapes().secret.data(), SECRET_LEN);
    return r;
}

// The body stays zeroed; setting `which_msg` is what puts the keepalive member into the encoded
// message.
Request nanopb_keepalive() {
    Request r = Request_init_zero;
    r.type = MSG_TYPE_KEEPALIVE;
    r.which_msg = Request_keepalive_tag;
    return r;
}

Request nanopb_digest() {
    Request r = Request_init_zero;
    r.type = MSG_TYPE_HTTP_DIGEST_CLIENT;
    r.which_msg = Request_http_digest_client_tag;
    HttpDigestClient& d = r.msg.http_digest_client;
    std::memcpy(d.handle, the_shapes().handle.data(), HANDLE_LEN);
    // The `has_` flags tell nanopb that an optional field is present. A field that is filled while
    // its flag is false is left out of the encoding, and the shape would then be smaller than the
    // library's.
    d.has_args = true;
    d.args.has_algorithm = true;
    // strcpy has no bound, so the field sizes in the generated struct must cover each text and its
    // terminator. Check them whenever one of the DIGEST constants grows.
    std::strcpy(d.args.algorithm, DIGEST_ALGORITHM);
    d.args.has_qop = true;
    std::strcpy(d.args.qop, DIGEST_QOP);
    std::strcpy(d.args.username, DIGEST_USERNAME);
    std::strcpy(d.args.realm, DIGEST_REALM);
    std::strcpy(d.args.method, DIGEST_METHOD);
    std::strcpy(d.args.uri, DIGEST_URI);
    std::strcpy(d.args.nonce, DIGEST_NONCE);
    d.args.has_nonce_count = true;
    std::strcpy(d.args.nonce_count, DIGEST_NONCE_COUNT);
    return r;
}

Reply nanopb_get_list() {
    Reply r = Reply_init_zero;
    r.type = MSG_TYPE_GET_LIST;
    r.which_msg = Reply_get_list_tag;
    // nanopb encodes as many entries as `handles_count` says, so it has to match the number copied
    // in the loop. The generated array must have room for 64.
    r.msg.get_list.handles_count = HANDLE_COUNT;
    const vesk_handle_list* list = the_shapes().list;
    for (std::uint32_t i = 0; i < HANDLE_COUNT; ++i)
        std::memcpy(r.msg.get_list.handles[i], list->handles[i].handle, HANDLE_LEN);
    return r;
}

// Blobs beyond nanopb's 16-bit static sizes go through callbacks: the encoder
// writes the caller's bytes, the decoder reads them into the caller's buffer.
struct blob_sink {
    // `capacity` is the limit set by the caller, while `len` is written by the decoder and reports
    // how much arrived.
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t len;
};

// nanopb passes the address of the field's `arg`, so `*arg` is the vector. An encode callback
// writes its own tag, then the length and bytes. It runs for sizing as well as for writing, and
// must produce the same output each time, so it changes no state.
bool encode_blob(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* blob = static_cast<const std::vector<std::uint8_t>*>(*arg);
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, blob->data(), blob->size());
}

bool decode_blob(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
    auto* sink = static_cast<blob_sink*>(*arg);
    // For a bytes field the callback gets a stream limited to that field, so `bytes_left` is the
    // blob's length and not that of the rest of the message. Returning false makes the whole
    // pb_decode fail.
    if (stream->bytes_left > sink->capacity) return false;
    sink->len = stream->bytes_left;
    return pb_read(stream, sink->data, stream->bytes_left);
}

// The counterpart of `nanopb_round_trip` for blobs, apart from it because the callbacks must be
// attached to the record before both encoding and decoding.
void nanopb_blob_round_trip(benchmark::State& state, std::size_t blob_len) {
    std::vector<std::uint8_t> blob = pattern(blob_len);
    // The decoded bytes land here. Allocated once before the loop, so that the decoder needs no
    // heap memory of its own.
    std::vector<std::uint8_t> target(blob_len);
    BlobRequest record = BlobRequest_init_zero;
    record.type = MSG_TYPE_STORE_SECRET;
    record.has_store_secret = true;
    record.store_secret.permission_bounds = PERMISSION_BOUNDS;
    std::memcpy(record.store_secret.group, GROUP, sizeof GROUP);
    record.store_secret.secret.funcs.encode = encode_blob;
    // The record keeps just the address of `blob`, so the vector has to live as long as the record
    // is encoded.
    record.store_secret.secret.arg = &blob;
    std::size_t size = 0;
    (void)pb_get_encoded_size(&size, BlobRequest_fields, &record);
    std::vector<std::uint8_t> buf(size);
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        std::size_t len = 0;
        bool ok = pb_get_encoded_size(&len, BlobRequest_fields, &record);
        pb_ostream_t out = pb_ostream_from_buffer(buf.data(), len);
        ok = ok && pb_encode(&out, BlobRequest_fields, &record);
        // A new sink for each pass starts with `len` 0, so a message that lacks the blob fails the
        // length test below and does not pass on an old value.
        blob_sink sink = {target.data(), target.size(), 0};
        // Unlike the static records, this one is initialised, because its callback and argument
        // must be in place before pb_decode runs.
        BlobRequest decoded = BlobRequest_init_zero;
        decoded.store_secret.secret.funcs.decode = decode_blob;
        decoded.store_secret.secret.arg = &sink;
        pb_istream_t in = pb_istream_from_buffer(buf.data(), out.bytes_written);
        ok = ok && pb_decode(&in, BlobRequest_fields, &decoded) && sink.len == blob_len;
        if (!ok) {
            state.SkipWithError("nanopb blob round trip failed");
            break;
        }
        benchmark::DoNotOptimize(decoded);
        // The blob was written to `target` through a pointer and is not part of `decoded`, so it
        // needs this to count as used.
        benchmark::ClobberMemory();
    }
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
    state.counters["wire_bytes"] = static_cast<double>(size);
}

// ---- msgpack-c ---------------------------------------------------------------------

// Packs into a caller's buffer; with no buffer it only counts, which is how a
// message is sized ahead of the transport message it goes into.
struct pack_target {
    // A null `data` selects counting. `len` is the number of bytes accepted so far, and with a
    // buffer it stays at or below `capacity`.
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t len;
};

// The write callback of the msgpack packer, which calls it for each piece of output. A nonzero
// return is passed on as the result of the pack call.
int pack_write(void* arg, const char* bytes, std::size_t len) {
    auto* t = static_cast<pack_target*>(arg);
    if (t->data != nullptr) {
        // Comparing with the space left avoids a sum that could overflow. With capacity 40 and
        // `len` 30, a piece of 11 bytes exceeds the 10 left and is refused, with nothing copied
        // and `len` unchanged.
        if (len > t->capacity - t->len) return -1;
        std::memcpy(t->data + t->len, bytes, len);
    }
    t->len += len;
    return 0;
}

// A null pointer becomes nil, so an absent optional argument keeps its place in the array.
// `copy_str` turns nil back into a null pointer.
int pack_str(msgpack_packer* pk, const char* text) {
    if (text == nullptr) return msgpack_pack_nil(pk);
    std::size_t len = std::strlen(text);
    return msgpack_pack_str(pk, len) | msgpack_pack_str_body(pk, text, len);
}

int pack_bin(msgpack_packer* pk, const std::uint8_t* data, std::size_t len) {
    return msgpack_pack_bin(pk, len) | msgpack_pack_bin_body(pk, data, len);
}

// [type, [permission_bounds, group, secret]] and friends: the record's fields
// in order, nested as the record nests them.
int pack_request(msgpack_packer* pk, const msg_request& r) {
    // The pack calls give 0 on success, so OR-ing the results leaves 0 only if each of them
    // succeeded.
    int rv = msgpack_pack_array(pk, 2) | msgpack_pack_uint32(pk, r.type);
    switch (r.type) {
        case MSG_TYPE_STORE_SECRET: {
            // The 3 must equal the number of fields and the count that `build_request` expects.
            // Beyond the type, this shape with a 32-byte secret takes 75 bytes: 1 for each array
            // header, 5 for the bounds, and 34 each for group and secret, which have a 2-byte
            // header.
            const request_store_secret& s = r.msg.store_secret;
            return rv | msgpack_pack_array(pk, 3) | msgpack_pack_uint64(pk, s.permission_bounds) |
                   pack_str(pk, s.group) | pack_bin(pk, s.secret.data, s.secret.len);
        }
        case MSG_TYPE_KEEPALIVE:
            // Even a message without content gets an array of one, so that the body is always an
            // array and the decoder can check its size.
            return rv | msgpack_pack_array(pk, 1) | msgpack_pack_uint8(pk, r.msg.keepalive.dummy.dummy);
        case MSG_TYPE_HTTP_DIGEST_CLIENT: {
            const request_http_digest_client& d = r.msg.http_digest_client;
            // `args` is followed without a test, so a digest request must have it set. The strings
            // go out in the order in which `build_request` indexes them, 0 to 7.
            const vesk_http_digest_client_args& a = *d.args;
            return rv | msgpack_pack_array(pk, 2) | pack_bin(pk, d.handle.handle, HANDLE_LEN) |
                   msgpack_pack_array(pk, 8) | pack_str(pk, a.algorithm) | pack_str(pk, a.qop) |
                   pack_str(pk, a.username) | pack_str(pk, a.realm) | pack_str(pk, a.method) |
                   pack_str(pk, a.uri) | pack_str(pk, a.nonce) | pack_str(pk, a.nonce_count);
        }
        // A type without a case here is an error for the caller to notice: -1 makes the round trip
        // report failure.
        default:
            return -1;
    }
}

int pack_reply(msgpack_packer* pk, const msg_reply& r) {
    // The list is read whatever `r.type` says, so the reply has to be a get-list reply with its
    // handles set.
    const vesk_handle_list* list = r.msg.get_list.handles;
    // The layout is [[result, backoff], type, [handle...]]. A 16-byte handle takes 18 bytes with
    // its header, so 64 of them take 1152.
    int rv = msgpack_pack_array(pk, 3) | msgpack_pack_array(pk, 2) |
             msgpack_pack_uint32(pk, r.result.result) | msgpack_pack_uint32(pk, r.result.backoff_seconds) |
             msgpack_pack_uint32(pk, r.type) | msgpack_pack_array(pk, list->num);
    for (std::uint32_t i = 0; i < list->num; ++i) rv |= pack_bin(pk, list->handles[i].handle, HANDLE_LEN);
    return rv;
}

// [type, fields...]: the same fields in one flat array, as a team packing by hand would.
int pack_request_flat(msgpack_packer* pk, const msg_request& r) {
    switch (r.type) {
        case MSG_TYPE_STORE_SECRET: {
            const request_store_secret& s = r.msg.store_secret;
            // The type now counts as an element, hence 4 where the nested layout has 3. Dropping
            // the inner array header saves one byte: 74 beyond the type instead of 75.
            return msgpack_pack_array(pk, 4) | msgpack_pack_uint32(pk, r.type) |
                   msgpack_pack_uint64(pk, s.permission_bounds) | pack_str(pk, s.group) |
                   pack_bin(pk, s.secret.data, s.secret.len);
        }
        case MSG_TYPE_KEEPALIVE:
            return msgpack_pack_array(pk, 2) | msgpack_pack_uint32(pk, r.type) |
                   msgpack_pack_uint8(pk, r.msg.keepalive.dummy.dummy);
        case MSG_TYPE_HTTP_DIGEST_CLIENT: {
            // The arguments stay one array: a record nested in the request by pointer.
            const request_http_digest_client& d = r.msg.http_digest_client;
            const vesk_http_digest_client_args& a = *d.args;
            return msgpack_pack_array(pk, 3) | msgpack_pack_uint32(pk, r.type) |
                   pack_bin(pk, d.handle.handle, HANDLE_LEN) | msgpack_pack_array(pk, 8) |
                   pack_str(pk, a.algorithm) | pack_str(pk, a.qop) | pack_str(pk, a.username) |
                   pack_str(pk, a.realm) | pack_str(pk, a.method) | pack_str(pk, a.uri) |
                   pack_str(pk, a.nonce) | pack_str(pk, a.nonce_count);
        }
        default:
            return -1;
    }
}

// [result, backoff, type, handle...].
int pack_reply_flat(msgpack_packer* pk, const msg_reply& r) {
    const vesk_handle_list* list = r.msg.get_list.handles;
    // Three leading values and the handles share one array, so 64 handles give 67 elements. The
    // decoder gets the handle count back by subtracting 3.
    int rv = msgpack_pack_array(pk, 3 + list->num) | msgpack_pack_uint32(pk, r.result.result) |
             msgpack_pack_uint32(pk, r.result.backoff_seconds) | msgpack_pack_uint32(pk, r.type);
    for (std::uint32_t i = 0; i < list->num; ++i) rv |= pack_bin(pk, list->handles[i].handle, HANDLE_LEN);
    return rv;
}

// Checks kind and size together, so that after a true result the elements up to `size` may be
// read. Callers rely on `&&` to test this before they touch an element.
bool is_array(const msgpack_object& o, std::uint32_t size) {
    return o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size == size;
}

// msgpack gives negative numbers a type of their own, so a true result also means that `via.u64`
// is the valid union member.
bool is_uint(const msgpack_object& o) {
    return o.type == MSGPACK_OBJECT_POSITIVE_INTEGER;
}

// Room a string (or nil) takes in the decoded block.
std::size_t str_room(const msgpack_object& o) {
    // The extra byte is for the terminator, which the msgpack form does not have: "MD5-sess" needs
    // 9. This must agree with how far `copy_str` moves the cursor, including 0 for nil.
    return o.type == MSGPACK_OBJECT_STR ? o.via.str.size + 1 : 0;
}

bool is_str_or_nil(const msgpack_object& o) {
    return o.type == MSGPACK_OBJECT_STR || o.type == MSGPACK_OBJECT_NIL;
}

// Takes the next free bytes of the block and moves the caller's cursor past them, so successive
// calls lay the strings end to end. It checks no bound; the room must have been added up with
// `str_room` first.
char* copy_str(const msgpack_object& o, char*& cursor) {
    if (o.type != MSGPACK_OBJECT_STR) return nullptr;
    char* s = cursor;
    std::memcpy(s, o.via.str.ptr, o.via.str.size);
    s[o.via.str.size] = '\0';
    cursor += o.via.str.size + 1;
    return s;
}

// Builds a record of the library's own types from the body's fields, in one heap block like
// the library's decoder gives, validating as it goes; NULL when they do not fit the type.
msg_request* build_request(std::uint32_t type, const msgpack_object* f, std::uint32_t count) {
    // Stays null unless a branch accepts the fields, so a wrong type, count or kind and a failed
    // allocation give the caller the same answer.
    msg_request* out = nullptr;
    if (type == MSG_TYPE_STORE_SECRET && count == 3) {
        // The length limit of 32 leaves one byte of the group field for the terminator. The block
        // comes zeroed from calloc, so that byte is already 0 and the copy below need not write
        // it.
        if (is_uint(f[0]) && f[1].type == MSGPACK_OBJECT_STR && f[1].via.str.size < 33 &&
            f[2].type == MSGPACK_OBJECT_BIN) {
            // The secret's bytes go right behind the record: for a 32-byte secret the block is the
            // record plus 32. A single free of the record then releases both.
            out = static_cast<msg_request*>(std::calloc(1, sizeof(msg_request) + f[2].via.bin.size));
            if (out != nullptr) {
                out->type = type;
                request_store_secret& s = out->msg.store_secret;
                s.permission_bounds = f[0].via.u64;
                std::memcpy(s.group, f[1].via.str.ptr, f[1].via.str.size);
                s.secret.len = f[2].via.bin.size;
                // `out + 1` is the first byte after the record, where the space for the secret
                // begins.
                s.secret.data = reinterpret_cast<std::uint8_t*>(out + 1);
                std::memcpy(s.secret.data, f[2].via.bin.ptr, f[2].via.bin.size);
            }
        }
    } else if (type == MSG_TYPE_KEEPALIVE && count == 1 && is_uint(f[0])) {
        out = static_cast<msg_request*>(std::calloc(1, sizeof(msg_request)));
        if (out != nullptr) {
            out->type = type;
            out->msg.keepalive.dummy.dummy = static_cast<std::uint8_t>(f[0].via.u64);
        }
    } else if (type == MSG_TYPE_HTTP_DIGEST_CLIENT && count == 2 && f[0].type == MSGPACK_OBJECT_BIN &&
               f[0].via.bin.size == HANDLE_LEN && is_array(f[1], 8)) {
        const msgpack_object* a = f[1].via.array.ptr;
        // The strings are checked and measured before anything is allocated, so the block can be
        // made in one call. For the digest shape the eight texts and their terminators come to 9 +
        // 5 + 6 + 22 + 4 + 25 + 35 + 9 = 115 bytes.
        std::size_t room = 0;
        bool valid = true;
        for (std::uint32_t i = 0; i < 8; ++i) {
            valid = valid && is_str_or_nil(a[i]);
            room += str_room(a[i]);
        }
        // username, realm, method, uri and nonce may not be nil
        for (std::uint32_t i : {2U, 3U, 4U, 5U, 6U}) valid = valid && a[i].type == MSGPACK_OBJECT_STR;
        if (valid) {
            // The block holds the record, then the arguments, then the characters. The strings
            // come last, as they need no alignment.
            out = static_cast<msg_request*>(
                std::calloc(1, sizeof(msg_request) + sizeof(vesk_http_digest_client_args) + room));
            if (out != nullptr) {
                out->type = type;
                request_http_digest_client& d = out->msg.http_digest_client;
                std::memcpy(d.handle.handle, f[0].via.bin.ptr, HANDLE_LEN);
                auto* args = reinterpret_cast<vesk_http_digest_client_args*>(out + 1);
                // The cursor starts behind the arguments. The eight copies below use up exactly
                // `room` bytes.
                char* cursor = reinterpret_cast<char*>(args + 1);
                d.args = args;
                args->algorithm = copy_str(a[0], cursor);
                args->qop = copy_str(a[1], cursor);
                args->username = copy_str(a[2], cursor);
                args->realm = copy_str(a[3], cursor);
                args->method = copy_str(a[4], cursor);
                args->uri = copy_str(a[5], cursor);
                args->nonce = copy_str(a[6], cursor);
                args->nonce_count = copy_str(a[7], cursor);
            }
        }
    }
    return out;
}

// [type, [fields...]]: unpacked into the library's record.
msg_request* unpack_request(const std::uint8_t* buf, std::size_t len) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    msg_request* out = nullptr;
    std::size_t off = 0;
    // The tests run left to right, and each makes the next one valid: parsing before the tree is
    // read, the array size before its elements. `off == len` refuses input with bytes left after
    // the message.
    if (msgpack_unpack_next(&u, reinterpret_cast<const char*>(buf), len, &off) == MSGPACK_UNPACK_SUCCESS &&
        off == len && is_array(u.data, 2) && is_uint(u.data.via.array.ptr[0]) &&
        u.data.via.array.ptr[1].type == MSGPACK_OBJECT_ARRAY) {
        const msgpack_object* top = u.data.via.array.ptr;
        out = build_request(static_cast<std::uint32_t>(top[0].via.u64), top[1].via.array.ptr,
                            top[1].via.array.size);
    }
    // Releases the object tree on success and failure alike. `build_request` has copied what it
    // needs by now, so the record does not refer to the tree.
    msgpack_unpacked_destroy(&u);
    return out;
}

// The flat baseline's object tree lives in one zone per thread that is cleared, not freed, after
// each message: the heap call per message that remains is the record's own.
msgpack_zone* flat_zone() {
    // The holder is made on a thread's first call and destroyed when the thread ends. That first
    // call comes from inside a timed loop, so the set-up is spread over the iterations of the
    // first flat benchmark. The zone must not be shared with another thread.
    thread_local struct zone_holder {
        msgpack_zone zone;
        zone_holder() { msgpack_zone_init(&zone, MSGPACK_ZONE_CHUNK_SIZE); }
        ~zone_holder() { msgpack_zone_destroy(&zone); }
    } holder;
    return &holder.zone;
}

// [type, fields...]: the flat layout, unpacked into the same record.
msg_request* unpack_request_flat(const std::uint8_t* buf, std::size_t len) {
    msgpack_zone* zone = flat_zone();
    msgpack_object top{};
    msg_request* out = nullptr;
    std::size_t off = 0;
    // The size test guards the read of element 0, since an empty array would be valid msgpack but
    // has no type to look at.
    if (msgpack_unpack(reinterpret_cast<const char*>(buf), len, &off, zone, &top) == MSGPACK_UNPACK_SUCCESS &&
        off == len && top.type == MSGPACK_OBJECT_ARRAY && top.via.array.size >= 1 &&
        is_uint(top.via.array.ptr[0])) {
        const msgpack_object* f = top.via.array.ptr;
        // Skipping the type leaves the same field list as in the nested layout: a store-secret
        // array of 4 is passed on as 3 fields from `f + 1`.
        out = build_request(static_cast<std::uint32_t>(f[0].via.u64), f + 1, top.via.array.size - 1);
    }
    // Ends the life of the objects behind `top`, so it has to come after the record is built. It
    // also runs after a failed parse, which leaves the zone ready for the next message.
    msgpack_zone_clear(zone);
    return out;
}

// Mirrors `pack_reply`: the outer array must have 3 elements and the first of them must be the
// pair of result and back-off.
msg_reply* unpack_reply(const std::uint8_t* buf, std::size_t len) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    msg_reply* out = nullptr;
    std::size_t off = 0;
    if (msgpack_unpack_next(&u, reinterpret_cast<const char*>(buf), len, &off) == MSGPACK_UNPACK_SUCCESS &&
        off == len && is_array(u.data, 3) && is_array(u.data.via.array.ptr[0], 2) &&
        is_uint(u.data.via.array.ptr[1]) && u.data.via.array.ptr[2].type == MSGPACK_OBJECT_ARRAY) {
        const msgpack_object* top = u.data.via.array.ptr;
        const msgpack_object_array& handles = top[2].via.array;
        bool valid = is_uint(top[0].via.array.ptr[0]) && is_uint(top[0].via.array.ptr[1]);
        // Each handle is checked before the allocation, so a refused reply has nothing to free.
        // The exact size also makes the fixed-length copies below read within the input.
        for (std::uint32_t i = 0; i < handles.size; ++i)
            valid = valid && handles.ptr[i].type == MSGPACK_OBJECT_BIN &&
                    handles.ptr[i].via.bin.size == HANDLE_LEN;
        if (valid) {
            // The reply, the list header and the handles share one block, so one free is enough.
            // For 64 handles the last part is 1024 bytes.
            out = static_cast<msg_reply*>(
                std::calloc(1, sizeof(msg_reply) + sizeof(vesk_handle_list) + handles.size * HANDLE_LEN));
            if (out != nullptr) {
                out->result.result = static_cast<std::uint32_t>(top[0].via.array.ptr[0].via.u64);
                out->result.backoff_seconds = static_cast<std::uint32_t>(top[0].via.array.ptr[1].via.u64);
                out->type = static_cast<std::uint32_t>(top[1].via.u64);
                // The list starts directly behind the reply, and the reply's pointer to it is set
                // once the handles are in place.
                auto* list = reinterpret_cast<vesk_handle_list*>(out + 1);
                list->num = handles.size;
                for (std::uint32_t i = 0; i < handles.size; ++i)
                    std::memcpy(list->handles[i].handle, handles.ptr[i].via.bin.ptr, HANDLE_LEN);
                out->msg.get_list.handles = list;
            }
        }
    }
    msgpack_unpacked_destroy(&u);
    return out;
}

msg_reply* unpack_reply_flat(const std::uint8_t* buf, std::size_t len) {
    msgpack_zone* zone = flat_zone();
    msgpack_object o{};
    msg_reply* out = nullptr;
    std::size_t off = 0;
    if (msgpack_unpack(reinterpret_cast<const char*>(buf), len, &off, zone, &o) == MSGPACK_UNPACK_SUCCESS &&
        off == len && o.type == MSGPACK_OBJECT_ARRAY && o.via.array.size >= 3) {
        const msgpack_object* top = o.via.array.ptr;
        // The flat layout stores no separate number of handles: 67 elements less the 3 leading
        // values make 64.
        const std::uint32_t count = o.via.array.size - 3;
        bool valid = is_uint(top[0]) && is_uint(top[1]) && is_uint(top[2]);
        for (std::uint32_t i = 0; i < count; ++i)
            valid = valid && top[3 + i].type == MSGPACK_OBJECT_BIN && top[3 + i].via.bin.size == HANDLE_LEN;
        if (valid) {
            out = static_cast<msg_reply*>(
                std::calloc(1, sizeof(msg_reply) + sizeof(vesk_handle_list) + count * HANDLE_LEN));
            if (out != nullptr) {
                out->result.result = static_cast<std::uint32_t>(top[0].via.u64);
                out->result.backoff_seconds = static_cast<std::uint32_t>(top[1].via.u64);
                out->type = static_cast<std::uint32_t>(top[2].via.u64);
                auto* list = reinterpret_cast<vesk_handle_list*>(out + 1);
                list->num = count;
                for (std::uint32_t i = 0; i < count; ++i)
                    std::memcpy(list->handles[i].handle, top[3 + i].via.bin.ptr, HANDLE_LEN);
                out->msg.get_list.handles = list;
            }
        }
    }
    // The handles were copied into the record's own block, so the zone can be cleared here for the
    // next message.
    msgpack_zone_clear(zone);
    return out;
}

// The baseline as it was first written: a counting pass sizes the message, a second pass packs
// it, and the fields nest as the record nests them ("msgpack").
template <typename Record, typename Pack, typename Unpack>
void msgpack_round_trip(benchmark::State& state, const Record& record, Pack pack, Unpack unpack) {
    // This counting pass runs before timing and serves to size the buffer. The one inside the loop
    // repeats the work, as it belongs to the measured use.
    pack_target sizing = {nullptr, 0, 0};
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sizing, pack_write);
    (void)pack(&pk, record);
    std::vector<std::uint8_t> buf(sizing.len);
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        pack_target count = {nullptr, 0, 0};
        msgpack_packer_init(&pk, &count, pack_write);
        int rv = pack(&pk, record);
        // The capacity is what the first pass counted, so a second pass that produced more would
        // be refused by `pack_write` and show up in `rv`.
        pack_target into = {buf.data(), count.len, 0};
        msgpack_packer_init(&pk, &into, pack_write);
        rv |= pack(&pk, record);
        auto* out = unpack(buf.data(), into.len);
        // One test covers both packing passes and the unpacking, and ends the run with an error
        // instead of reporting a time for failed work.
        if (rv != 0 || out == nullptr) {
            state.SkipWithError("msgpack round trip failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
    state.counters["wire_bytes"] = static_cast<double>(buf.size());
}

// The cheaper use ("msgpack_flat"): one pass straight into a buffer that is big enough (sized
// once, as a fixed buffer for the largest message would be), fields in one flat array, the
// object tree in a zone that is kept from message to message.
template <typename Record, typename Pack, typename Unpack>
void msgpack_flat_round_trip(benchmark::State& state, const Record& record, Pack pack, Unpack unpack) {
    pack_target sizing = {nullptr, 0, 0};
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sizing, pack_write);
    (void)pack(&pk, record);
    std::vector<std::uint8_t> buf(sizing.len);
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) {
        // Starting again with `len` 0 overwrites the previous message from the front. No counting
        // pass precedes it, and the buffer's full size is the limit.
        pack_target into = {buf.data(), buf.size(), 0};
        msgpack_packer_init(&pk, &into, pack_write);
        int rv = pack(&pk, record);
        // `into.len` is the length actually packed, so the unpacker's check for leftover bytes is
        // made against this message.
        auto* out = unpack(buf.data(), into.len);
        if (rv != 0 || out == nullptr) {
            state.SkipWithError("msgpack round trip failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["mallocs_per_op"] = static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                                       static_cast<double>(state.iterations());
    state.counters["wire_bytes"] = static_cast<double>(buf.size());
}

// ---- Registration ----------------------------------------------------------------------

void register_shape(const std::string& shape, const msg_request& request, Request nanopb_record) {
    // Registers one request shape with each coder as Coding/<shape>/<coder>, so a name filter can
    // select by either part. The request is stored by value, but its pointers still lead into the
    // caller's data, which must last until the benchmarks have run.
    benchmark::RegisterBenchmark(("Coding/" + shape + "/vesk").c_str(), vesk_request_round_trip, request);
    benchmark::RegisterBenchmark(
        ("Coding/" + shape + "/nanopb").c_str(),
        [nanopb_record](benchmark::State& s) { nanopb_round_trip(s, Request_fields, nanopb_record); });
    // The lambdas run long after this function returns, so they capture the request by value and
    // not through the reference parameter.
    benchmark::RegisterBenchmark(("Coding/" + shape + "/msgpack").c_str(), [request](benchmark::State& s) {
        msgpack_round_trip(s, request, pack_request, unpack_request);
    });
    benchmark::RegisterBenchmark(
        ("Coding/" + shape + "/msgpack_flat").c_str(), [request](benchmark::State& s) {
            msgpack_flat_round_trip(s, request, pack_request_flat, unpack_request_flat);
        });
    // Taking the length from the library gives the floor the same byte count as the library's own
    // message.
    std::uint32_t len = msg_calc_encoded_request_len(&request);
    benchmark::RegisterBenchmark(("Coding/" + shape + "/memcpy").c_str(), memcpy_floor, len);
    // Indexed by the `phase` value, so the texts must follow the order of that enum.
    const char* names[] = {"size", "encode", "decode"};
    for (phase p : {PHASE_SIZE, PHASE_ENCODE, PHASE_DECODE})
        benchmark::RegisterBenchmark(("CodingPhase/" + shape + "/" + names[p]).c_str(), vesk_request_phase,
                                     request, p);
}

void register_benchmarks() {
    // A reference to the static object, not a copy. The lambdas for the list shape capture it by
    // reference and stay valid after this function returns.
    const shapes& s = the_shapes();
    register_shape("store_secret_32", s.store_secret, nanopb_store_secret());
    register_shape("keepalive", s.keepalive, nanopb_keepalive());
    register_shape("http_digest_client", s.digest, nanopb_digest());

    benchmark::RegisterBenchmark("Coding/get_list_64/vesk", vesk_reply_round_trip, s.get_list);
    // The nanopb reply is a local value without pointers, so the lambda takes a copy of it.
    Reply list = nanopb_get_list();
    benchmark::RegisterBenchmark("Coding/get_list_64/nanopb",
                                 [list](benchmark::State& st) { nanopb_round_trip(st, Reply_fields, list); });
    benchmark::RegisterBenchmark("Coding/get_list_64/msgpack", [&s](benchmark::State& st) {
        msgpack_round_trip(st, s.get_list, pack_reply, unpack_reply);
    });
    benchmark::RegisterBenchmark("Coding/get_list_64/msgpack_flat", [&s](benchmark::State& st) {
        msgpack_flat_round_trip(st, s.get_list, pack_reply_flat, unpack_reply_flat);
    });
    benchmark::RegisterBenchmark("Coding/get_list_64/memcpy", memcpy_floor,
                                 msg_calc_encoded_reply_len(&s.get_list));

    // The 64 KiB blob is one point of the growth curve; it is named as a shape too.
    for (std::size_t len = 16; len <= (1U << 20); len *= 4) {
        std::string shape = len == BLOB_LEN ? "store_secret_64k" : "store_secret_blob_" + std::to_string(len);
        auto* blob = new blob_request(len);  // lives for the whole run
        // The stored copy of the request still points to the bytes inside `*blob`, which is why
        // that object is not released here.
        benchmark::RegisterBenchmark(("Coding/" + shape + "/vesk").c_str(), vesk_request_round_trip,
                                     blob->request);
        benchmark::RegisterBenchmark(("Coding/" + shape + "/nanopb").c_str(), nanopb_blob_round_trip, len);
        benchmark::RegisterBenchmark(("Coding/" + shape + "/msgpack").c_str(), [blob](benchmark::State& st) {
            msgpack_round_trip(st, blob->request, pack_request, unpack_request);
        });
        benchmark::RegisterBenchmark(
            ("Coding/" + shape + "/msgpack_flat").c_str(), [blob](benchmark::State& st) {
                msgpack_flat_round_trip(st, blob->request, pack_request_flat, unpack_request_flat);
            });
        benchmark::RegisterBenchmark(("Coding/" + shape + "/memcpy").c_str(), memcpy_floor,
                                     msg_calc_encoded_request_len(&blob->request));
        // Of the curve's sizes, this one also gets the phases on their own, as the named request
        // shapes do.
        if (len == BLOB_LEN) {
            const char* names[] = {"size", "encode", "decode"};
            for (phase p : {PHASE_SIZE, PHASE_ENCODE, PHASE_DECODE})
                benchmark::RegisterBenchmark(("CodingPhase/" + shape + "/" + names[p]).c_str(),
                                             vesk_request_phase, blob->request, p);
        }
    }
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which runs what is registered by then.
// Initialize comes before it too, since it reads the command-line flags, such as the name filter,
// that the run obeys.
int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
