// Message coding: every request and reply type round-trips through the six functions; bad bytes
// are logged and rejected; the encoders' and the reply sizer's failures end the process.
#include "veskutils/msg_coding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "msg_samples.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;
using vesk_test::Nullables;
using vesk_test::SampleArena;

// Both settings are tried, because a nullable field takes a different path through the coder when
// it is absent than when it carries data.
constexpr Nullables BOTH_NULLABLES[] = {Nullables::kNull, Nullables::kSet};
// Filled into buffers before encoding: an encoder that writes fewer bytes than it sized leaves
// them, and decoding then fails on trailing bytes.
constexpr std::uint8_t UNWRITTEN = 0xee;

// Sizing comes first and the buffer gets exactly that length, so a round trip also tests that the
// sizer and the encoder agree. The record is passed by non-const reference because the encoder may
// hand it to its release hook. A request that cannot be sized gives length 0.
bytes encode_request(msg_request& request) {
    const std::uint32_t len = msg_calc_encoded_request_len(&request);
    bytes buf(len, UNWRITTEN);
    msg_encode_request(&request, len, buf.data());
    return buf;
}

// Same steps as for requests, but a reply that cannot be sized ends the process in the sizer, so
// no zero length for failure comes back here.
bytes encode_reply(msg_reply& reply) {
    const std::uint32_t len = msg_calc_encoded_reply_len(&reply);
    bytes buf(len, UNWRITTEN);
    msg_encode_reply(&reply, len, buf.data());
    return buf;
}

// Decodes and returns the logged text; `*decoded` is the record (or NULL).
template <typename Record>
std::string decode_logged(const bytes& in, Record** decoded, std::uint64_t peer = geteuid()) {
    // As this process's own user by default, whose lines are never limited.
    const vesk::current_peer_scope as_peer(peer);
    // Only one stderr capture can be open at a time in googletest, so each call must reach the
    // matching GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    // The branch is chosen at compile time: each decoder takes its own record type, and an
    // ordinary `if` would have to compile both calls for one type of `decoded`.
    if constexpr (std::is_same_v<Record, msg_request>) {
        msg_decode_request(in.data(), static_cast<std::uint32_t>(in.size()), decoded);
    } else {
        msg_decode_reply(in.data(), static_cast<std::uint32_t>(in.size()), decoded);
    }
    return testing::internal::GetCapturedStderr();
}

std::string name_of(msg_type type, Nullables n) {
    return "type " + std::to_string(type) + (n == Nullables::kNull ? ", nullables NULL" : ", nullables set");
}

// ---- Round trips --------------------------------------------------------------------------------

TEST(MsgCoding, EveryRequestDecodesIntoAnEqualRecord) {
    for (Nullables n : BOTH_NULLABLES) {
        // Types run from 0 up to but not including MSG_TYPE_COUNT, so a type added below the count
        // is covered without a change here, provided the sample functions know it.
        for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type) {
            SCOPED_TRACE(name_of(type, n));
            SampleArena arena;
            msg_request request = vesk_test::sample_request(type, n, arena);
            const bytes enc = encode_request(request);
            // Length 0 is how the sizer reports failure. Stopping here keeps that apart from a
            // decoding error further down.
            ASSERT_FALSE(enc.empty());
            msg_request* out = nullptr;
            msg_decode_request(enc.data(), static_cast<std::uint32_t>(enc.size()), &out);
            // ASSERT and not EXPECT, because the following lines dereference the record.
            ASSERT_NE(nullptr, out);
            // An empty string means equal; otherwise the result names the differing field, and the
            // failure output then shows it.
            EXPECT_EQ("", vesk_test::request_difference(request, *out));
            EXPECT_EQ(nullptr, out->fn_free);
            std::free(out);  // the one release of everything the record points to
        }
    }
}

TEST(MsgCoding, EveryReplyDecodesIntoAnEqualRecord) {
    for (Nullables n : BOTH_NULLABLES) {
        for (msg_type type = 0; type < MSG_TYPE_COUNT; ++type) {
            SCOPED_TRACE(name_of(type, n));
            SampleArena arena;
            msg_reply reply = vesk_test::sample_reply(type, n, arena);
            const bytes enc = encode_reply(reply);
            ASSERT_FALSE(enc.empty());
            msg_reply* out = nullptr;
            msg_decode_reply(enc.data(), static_cast<std::uint32_t>(enc.size()), &out);
            // A NULL record ends the test at this type, since the comparison reads through the
            // pointer.
            ASSERT_NE(nullptr, out);
            EXPECT_EQ("", vesk_test::reply_difference(reply, *out));
            EXPECT_EQ(nullptr, out->fn_free);
            std::free(out);
        }
    }
}

TEST(MsgCoding, DecodedPointersLeadToTheDecodedData) {
    // The comparison itself must see a change deep inside, or the round trips prove nothing.
    SampleArena arena;
    msg_request request = vesk_test::sample_request(MSG_TYPE_NTLM_SERVER, Nullables::kSet, arena);
    const bytes enc = encode_request(request);
    msg_request* out = nullptr;
    msg_decode_request(enc.data(), static_cast<std::uint32_t>(enc.size()), &out);
    ASSERT_NE(nullptr, out);
    // The decoded record must have its own copy of the struct. If both pointers led to the same
    // memory, the bit flipped below would change both sides and the comparison would find nothing.
    EXPECT_NE(request.msg.ntlm_server.args, out->msg.ntlm_server.args);
    // XOR with 1 changes the byte whatever its value is, which assigning a constant would not
    // guarantee.
    out->msg.ntlm_server.args->session_key.data[3] ^= 1;
    EXPECT_EQ("session_key", vesk_test::request_difference(request, *out));
    // The length stays as it was while the data pointer goes, so the comparison has to notice a
    // NULL on one side without reading through it. Nothing leaks: the key lies in the single block
    // that is freed below.
    out->msg.ntlm_server.args->session_key.data = nullptr;
    EXPECT_NE("", vesk_test::request_difference(request, *out));
    std::free(out);

    msg_reply reply = vesk_test::sample_reply(MSG_TYPE_GET_LIST, Nullables::kSet, arena);
    const bytes renc = encode_reply(reply);
    msg_reply* rout = nullptr;
    msg_decode_reply(renc.data(), static_cast<std::uint32_t>(renc.size()), &rout);
    ASSERT_NE(nullptr, rout);
    // Last byte of the last handle, so a comparison that stopped after the first handle or
    // compared only a prefix would miss the change.
    rout->msg.get_list.handles->handles[vesk_test::SAMPLE_HANDLE_COUNT - 1].handle[15] ^= 1;
    EXPECT_EQ("handles", vesk_test::reply_difference(reply, *rout));
    std::free(rout);
}

// ---- The release hook ---------------------------------------------------------------------------

struct HookLog {
    int calls = 0;
    const void* record = nullptr;
    // Starts at a value that no valid type has, so a hook that never ran cannot pass for one that
    // saw type 0.
    msg_type type_seen = UINT32_MAX;
};
// Global because a hook receives nothing but the record. Each use resets it first, or calls from
// an earlier step would be counted again.
HookLog hook_log;

// Reads the type inside the hook, which shows that the record is still intact when the encoder
// calls it. It releases nothing, as the record belongs to the test.
void count_request_release(msg_request* request) {
    ++hook_log.calls;
    hook_log.record = request;
    hook_log.type_seen = request->type;
}

void count_reply_release(msg_reply* reply) {
    ++hook_log.calls;
    hook_log.record = reply;
    hook_log.type_seen = reply->type;
}

TEST(MsgCoding, EncodersCallTheReleaseHookOnceWithTheRecord) {
    SampleArena arena;
    hook_log = {};
    msg_request request = vesk_test::sample_request(MSG_TYPE_IMPORT_BLOB, Nullables::kSet, arena);
    // The helper runs both the sizer and the encoder with the hook set, so a count of 1 also shows
    // that sizing does not call it.
    request.fn_free = count_request_release;
    (void)encode_request(request);
    EXPECT_EQ(1, hook_log.calls);
    EXPECT_EQ(&request, hook_log.record);
    EXPECT_EQ(MSG_TYPE_IMPORT_BLOB, request.type);  // still readable afterwards

    // Without this reset the reply's call would bring the count to 2.
    hook_log = {};
    msg_reply reply = vesk_test::sample_reply(MSG_TYPE_DUMP_LOGS, Nullables::kSet, arena);
    reply.fn_free = count_reply_release;
    (void)encode_reply(reply);
    EXPECT_EQ(1, hook_log.calls);
    EXPECT_EQ(&reply, hook_log.record);
    EXPECT_EQ(MSG_TYPE_DUMP_LOGS, hook_log.type_seen);
}

TEST(MsgCoding, EncodersLeaveARecordWithoutHookUnchanged) {
    SampleArena arena;
    msg_request request = vesk_test::sample_request(MSG_TYPE_HTTP_DIGEST_SERVER, Nullables::kSet, arena);
    // A shallow copy: the later memcmp compares the pointers held in the record, not the data they
    // lead to.
    const msg_request before = request;
    (void)encode_request(request);
    EXPECT_EQ(0, std::memcmp(&before, &request, sizeof request));
    msg_reply reply = vesk_test::sample_reply(MSG_TYPE_GET_INFO, Nullables::kSet, arena);
    const msg_reply reply_before = reply;
    (void)encode_reply(reply);
    EXPECT_EQ(0, std::memcmp(&reply_before, &reply, sizeof reply));
}

// ---- Rejections ---------------------------------------------------------------------------------

TEST(MsgCoding, RejectsEveryTruncationWithALoggedLine) {
    constexpr msg_type REQUESTS[] = {MSG_TYPE_KEEPALIVE, MSG_TYPE_NTLM_SERVER, MSG_TYPE_IMPORT_BLOB,
                                     MSG_TYPE_STORE_SECRET};
    constexpr msg_type REPLIES[] = {MSG_TYPE_KEEPALIVE, MSG_TYPE_GET_LIST, MSG_TYPE_GET_INFO,
                                    MSG_TYPE_HTTP_DIGEST_CLIENT};
    SampleArena arena;
    for (msg_type type : REQUESTS) {
        msg_request request = vesk_test::sample_request(type, Nullables::kSet, arena);
        const bytes full = encode_request(request);
        // Runs from the empty input, where `data()` may be NULL, to one byte short of the whole.
        // The full length is left out because it decodes.
        for (std::size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE("request " + std::to_string(type) + " cut to " + std::to_string(len));
            // Starts out non-NULL, so finding NULL afterwards proves that the decoder stored it on
            // failure.
            msg_request* out = &request;
            const std::string logged = decode_logged(bytes(full.begin(), full.begin() + len), &out);
            EXPECT_EQ(nullptr, out);
            // ASSERT ends the test at the first silent rejection instead of repeating the failure
            // for each remaining length.
            ASSERT_THAT(logged, HasSubstr("Decoding failed with: "));
        }
    }
    for (msg_type type : REPLIES) {
        msg_reply reply = vesk_test::sample_reply(type, Nullables::kSet, arena);
        const bytes full = encode_reply(reply);
        for (std::size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE("reply " + std::to_string(type) + " cut to " + std::to_string(len));
            msg_reply* out = &reply;
            const std::string logged = decode_logged(bytes(full.begin(), full.begin() + len), &out);
            EXPECT_EQ(nullptr, out);
            ASSERT_THAT(logged, HasSubstr("Decoding failed with: "));
        }
    }
}

// One change to a valid encoding and what the decoder must say about it.
struct Alteration {
    const char* what;
    msg_type type;
    bool is_reply;
    // Counted from the start of the encoding and ignored when `with` is empty. For the string with
    // a NUL, 4 + 1 + 4 + 5 = 14 skips the tag, the presence byte and the length, then lands on the
    // sixth character, so the string must be at least that long.
    std::size_t at;  // byte offset in the encoding
    // Integers are big-endian: {0x80, 0, 0, 15} is 2^31 + 15, which would shrink to 15 if the
    // decoder lost the top bit, and {0, 0, 1, 0} is 256, which would become 0 if cut to one byte.
    bytes with;      // replaces the bytes at `at`; empty: one byte appended
    // The specific reason, expected in addition to the common prefix that is checked for each row.
    const char* logged;
};

// Offsets follow docs/wire-format.md: a request starts with its 4-byte tag, a reply with result,
// backoff and tag; a text or string is a 4-byte length and its characters.
const Alteration ALTERATIONS[] = {
    {"trailing byte on a request", MSG_TYPE_SIGN, false, 0, {}, "Decoding failed with: trailing bytes"},
    {"trailing byte on a reply", MSG_TYPE_KEEPALIVE, true, 0, {}, "Decoding failed with: trailing bytes"},
    {"request tag 21", MSG_TYPE_KEEPALIVE, false, 0, {0, 0, 0, 21}, "value rejected by program"},
    {"request tag 2^31", MSG_TYPE_KEEPALIVE, false, 0, {0x80, 0, 0, 15}, "value rejected by program"},
    {"reply tag 21", MSG_TYPE_KEEPALIVE, true, 8, {0, 0, 0, 21}, "value rejected by program"},
    {"feature 21", MSG_TYPE_FEATURE_AVAILABLE, false, 4, {0, 0, 0, 21}, "value rejected by program"},
    {"result 256", MSG_TYPE_KEEPALIVE, true, 0, {0, 0, 1, 0}, "value rejected by program"},
    {"matcher of 33 characters", MSG_TYPE_GET_LIST, false, 4, {0, 0, 0, 33}, "text too long for its field"},
    {"string with a NUL", MSG_TYPE_EXPORT_BLOB, false, 4 + 1 + 4 + 5, {0}, "embedded NUL"},
    {"presence byte 2", MSG_TYPE_EXPORT_BLOB, false, 4, {2}, "presence byte other than 0 or 1"},
    {"blob longer than the input",
     MSG_TYPE_TEST_EQUAL,
     false,
     4 + 16,
     {0xff, 0xff, 0xff, 0xf0},
     "length larger than the input that remains"},
};

TEST(MsgCoding, RejectsAlteredEncodingsWithALoggedLine) {
    for (const Alteration& c : ALTERATIONS) {
        SCOPED_TRACE(c.what);
        SampleArena arena;
        msg_request request = vesk_test::sample_request(c.type, Nullables::kSet, arena);
        msg_reply reply = vesk_test::sample_reply(c.type, Nullables::kSet, arena);
        bytes enc = c.is_reply ? encode_reply(reply) : encode_request(request);
        if (c.with.empty()) {
            // The encoding before this byte is complete and valid, so only the check for leftover
            // input can reject it.
            enc.push_back(0);
        } else {
            // Keeps the copy inside the buffer if a sample becomes shorter than a row's offset
            // assumes.
            ASSERT_LE(c.at + c.with.size(), enc.size());
            std::copy(c.with.begin(), c.with.end(), enc.begin() + static_cast<std::ptrdiff_t>(c.at));
        }
        std::string logged;
        if (c.is_reply) {
            // Points at a real record beforehand, so the NULL check shows that the decoder cleared
            // it.
            msg_reply* out = &reply;
            logged = decode_logged(enc, &out);
            EXPECT_EQ(nullptr, out);
        } else {
            msg_request* out = &request;
            logged = decode_logged(enc, &out);
            EXPECT_EQ(nullptr, out);
        }
        EXPECT_THAT(logged, HasSubstr("Decoding failed with: "));
        EXPECT_THAT(logged, HasSubstr(c.logged));
    }
}

// Any local user can send bytes that do not decode: one line per such user and interval, and
// the count of the rest in one line with that user's next line after the interval.
TEST(MsgCoding, UndecodableBytesOfAnotherUserAreLoggedOncePerInterval) {
    // Must differ from the effective user of the test process, whose lines are exempt from the
    // limit.
    constexpr std::uint64_t STRANGER = 60001;
    // One byte short of the 4-byte tag, so decoding fails each time.
    const bytes cut = {0, 0, 0};
    std::string logged;
    // The limiter remembers the peer between calls, and the 50 calls have to fall within one
    // interval: the first is logged, the other 49 are only counted.
    for (int i = 0; i < 50; ++i) {
        msg_request* out = nullptr;
        logged += decode_logged(cut, &out, STRANGER);
        EXPECT_EQ(nullptr, out);
    }
    std::size_t lines = 0;
    // Counts occurrences of the prefix in the joined output; searching on from `at + 1` keeps the
    // same match from being found twice.
    for (std::size_t at = logged.find("Decoding failed with: "); at != std::string::npos;
         at = logged.find("Decoding failed with: ", at + 1))
        ++lines;
    EXPECT_EQ(1u, lines) << logged;
    msg_request* out = nullptr;
    EXPECT_THAT(decode_logged(cut, &out, geteuid()), HasSubstr("Decoding failed with: "))
        << "the own user's line is never limited";
}

struct LimitStep {
    std::uint64_t peer;
    std::int64_t at_ms;
    bool is_logged;
    // Compared only when `told` is above 0; in a step that tells no count it merely notes whose
    // slot is taken over.
    std::uint64_t told_peer;  // whose count the step tells (0: none)
    std::uint64_t told;
};

TEST(MsgCoding, TheLimitOfLinesKeepsEveryCountAndFitsInASmallTable) {
    // Steps are written relative to the interval and pass their own times, so the test needs no
    // waiting and holds for other interval lengths that keep the steps in order.
    constexpr std::int64_t T = vesk::LIMITED_LINE_INTERVAL_MS;
    static vesk::limited_line_table table = {PTHREAD_MUTEX_INITIALIZER, {}, {}};
    // Peer 1000 logs at 0, is held back at 1 and at T - 1, and at exactly T logs again and tells
    // those 2. The window therefore excludes its end. The line at T + 1 is held back and leaves a
    // count of 1 for later.
    std::vector<LimitStep> steps = {
        {1000, 0, true, 0, 0},    {1000, 1, false, 0, 0},     {1000, T - 1, false, 0, 0},
        {1000, T, true, 1000, 2}, {1000, T + 1, false, 0, 0},
    };
    // Fifteen more peers fill the table; the next shares the slot of all others.
    for (std::uint64_t p = 2001; p <= 2015; ++p) steps.push_back({p, T + 2, true, 0, 0});
    // With 1000 and the fifteen others, sixteen slots are taken and none has expired. Peer 3000
    // still gets its line, through the shared slot.
    steps.push_back({3000, T + 3, true, 0, 0});
    // A different peer, yet held back, because 3000 opened the shared slot's window one
    // millisecond earlier.
    steps.push_back({3001, T + 4, false, 0, 0});
    // Once a window has ended, its slot passes to a new peer and tells the old peer's count.
    steps.push_back({3002, 2 * T + 1, true, 1000, 1});
    // The windows opened at T + 2 ended at 2T + 2, so the slot of 2001 is free. That peer had
    // nothing held back, so the count told is 0.
    steps.push_back({3003, 2 * T + 4, true, 2001, 0});
    // Order matters: each verdict depends on the table as the earlier steps left it.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const LimitStep& s = steps[i];
        const vesk::limited_line_verdict v = vesk::limited_line_check(&table, s.peer, s.at_ms);
        EXPECT_EQ(s.is_logged, v.is_logged);
        EXPECT_EQ(s.told, v.untold);
        if (s.told > 0) {
            EXPECT_EQ(s.told_peer, v.key);
        }
    }
}

TEST(MsgCoding, RequestThatCannotBeSizedGivesZeroAndALoggedLine) {
    SampleArena arena;
    msg_request bad_enum = vesk_test::sample_request(MSG_TYPE_FEATURE_AVAILABLE, Nullables::kSet, arena);
    bad_enum.msg.feature_available.feature = 21;
    testing::internal::CaptureStderr();
    // Unlike the reply sizer, this one returns, so the test can go on to the next bad record in
    // the same process.
    EXPECT_EQ(0u, msg_calc_encoded_request_len(&bad_enum));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Could not encode request: value rejected by program"));

    msg_request no_list = vesk_test::sample_request(MSG_TYPE_DELETE_SECRETS, Nullables::kSet, arena);
    // The pointer to the list itself is missing, which is different from a list with no entries.
    no_list.msg.delete_secrets.handles = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, msg_calc_encoded_request_len(&no_list));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Could not encode request: NULL in a pointer"));

    // Zeroed apart from the tag, which is the first value past the valid range, so no union member
    // applies.
    msg_request bad_tag{};
    bad_tag.type = MSG_TYPE_COUNT;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, msg_calc_encoded_request_len(&bad_tag));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Could not encode request: "));
}

// ---- Aborts -------------------------------------------------------------------------------------

// Ends the process without dying: had an encoder called the hook before failing, the death test
// that uses it would see a clean exit.
void exit_request_release(msg_request*) {
    // A death test accepts only a signal or a non-zero status, so status 0 makes it fail. `_Exit`
    // also skips exit handlers and static destructors.
    std::_Exit(0);
}
void exit_reply_release(msg_reply*) {
    std::_Exit(0);
}

// The DeathTest suffix makes googletest run this suite ahead of the others, before they can start
// threads.
class MsgCodingDeathTest : public testing::Test {
protected:
    // In this style the child process starts the test binary anew and runs the test from its
    // beginning, so everything ahead of EXPECT_DEATH runs again there and must be repeatable.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    SampleArena arena_;
};

TEST_F(MsgCodingDeathTest, EncodingARequestIntoAShortBufferAbortsBeforeTheHook) {
    msg_request request = vesk_test::sample_request(MSG_TYPE_STORE_SECRET, Nullables::kSet, arena_);
    request.fn_free = exit_request_release;
    // One byte short is the smallest shortfall, which catches a bounds check that is off by one.
    // The subtraction relies on the sample having a non-zero size.
    const std::uint32_t len = msg_calc_encoded_request_len(&request) - 1;
    bytes buf(len);
    EXPECT_DEATH(msg_encode_request(&request, len, buf.data()),
                 "Encode request failed with output buffer too small");
}

TEST_F(MsgCodingDeathTest, EncodingAnInvalidRequestAbortsBeforeTheHook) {
    msg_request request = vesk_test::sample_request(MSG_TYPE_SIGN, Nullables::kSet, arena_);
    request.fn_free = exit_request_release;
    bytes buf(msg_calc_encoded_request_len(&request));
    // Broken only after sizing: the sizer would reject this record and return 0, and the encoder's
    // own check would then not be tested with a buffer of full size.
    request.msg.sign.signee.data = nullptr;
    EXPECT_DEATH(msg_encode_request(&request, static_cast<std::uint32_t>(buf.size()), buf.data()),
                 "Encode request failed with NULL in a pointer that may not be NULL");
}

TEST_F(MsgCodingDeathTest, EncodingAReplyIntoAShortBufferAbortsBeforeTheHook) {
    msg_reply reply = vesk_test::sample_reply(MSG_TYPE_GET_LIST, Nullables::kSet, arena_);
    reply.fn_free = exit_reply_release;
    const std::uint32_t len = msg_calc_encoded_reply_len(&reply) - 1;
    bytes buf(len);
    EXPECT_DEATH(msg_encode_reply(&reply, len, buf.data()),
                 "Encode reply failed with: output buffer too small");
}

TEST_F(MsgCodingDeathTest, EncodingAnInvalidReplyAbortsBeforeTheHook) {
    msg_reply reply = vesk_test::sample_reply(MSG_TYPE_HTTP_DIGEST_CLIENT, Nullables::kSet, arena_);
    reply.fn_free = exit_reply_release;
    // Sized while the reply is still valid, because an invalid reply can end the process in the
    // sizer, here outside EXPECT_DEATH.
    bytes buf(msg_calc_encoded_reply_len(&reply));
    // Fills the whole array, leaving no terminator; the encoder must stop at the field's size and
    // not read on into the next one.
    std::memset(reply.msg.http_digest_client.result.cnonce, 'x',
                sizeof reply.msg.http_digest_client.result.cnonce);
    EXPECT_DEATH(msg_encode_reply(&reply, static_cast<std::uint32_t>(buf.size()), buf.data()),
                 "Encode reply failed with: text field without NUL within its size");
}

TEST_F(MsgCodingDeathTest, ReplyThatCannotBeSizedAborts) {
    msg_reply bad_type = vesk_test::sample_reply(MSG_TYPE_KEEPALIVE, Nullables::kSet, arena_);
    // The sample is built with a valid type first, then given the first value past the range, so
    // only the tag is wrong.
    bad_type.type = MSG_TYPE_COUNT;
    EXPECT_DEATH((void)msg_calc_encoded_reply_len(&bad_type),
                 "Could not encode reply: value rejected by program");

    // Built with the nullables NULL, so raising the length to 5 claims bytes that no pointer leads
    // to. The sizer must end the process rather than count them.
    msg_reply lost_data = vesk_test::sample_reply(MSG_TYPE_READ_SECRET, Nullables::kNull, arena_);
    lost_data.msg.read_secret.secret.len = 5;
    EXPECT_DEATH((void)msg_calc_encoded_reply_len(&lost_data),
                 "Could not encode reply: NULL array with a non-zero count");
}

}  // namespace
