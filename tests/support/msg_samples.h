// Fully filled requests and replies of every message type, and a deep comparison of two records
// of any schema type, for the coding, schema and walker tests, the fuzzers and the seed
// generator (no GoogleTest inside).
#ifndef VESK_MSG_SAMPLES_H
#define VESK_MSG_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veskutils/schema.h"

namespace vesk_test {

// Owns the memory that sample records point to; it lives as long as the arena.
class SampleArena {
public:
    std::uint8_t* bytes(std::size_t len, std::uint8_t seed);
    // `len` characters (no NUL among them) and a NUL.
    char* string(std::size_t len, char seed);
    vesk_handle_list* handles(std::uint32_t num, std::uint8_t seed);
    template <typename T>
    T* make() {
        return reinterpret_cast<T*>(block(sizeof(T)));
    }

private:
    std::uint8_t* block(std::size_t len);
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

// Whether nullable pointers of a sample are NULL or set (never-NULL ones are always set).
enum class Nullables { kNull, kSet };

// Every member filled with distinct values, strings long and texts at their longest.
msg_request sample_request(msg_type type, Nullables nullables, SampleArena& arena);
msg_reply sample_reply(msg_type type, Nullables nullables, SampleArena& arena);

// "" when records `a` and `b` of schema type `type` are equal in every member that the schema
// walker finds encoded (all but the local ones, `fn_free` and `_backptr`), pointed-to data
// compared deeply, NULL only equal to NULL, texts ending within their member; else the path of
// the first member that differs.
std::string record_difference(std::uint32_t type, const void* a, const void* b);
std::string request_difference(const msg_request& a, const msg_request& b);
std::string reply_difference(const msg_reply& a, const msg_reply& b);

// Longest strings in samples (strings have no bound of their own).
constexpr std::size_t SAMPLE_STRING_LEN = 300;
constexpr std::size_t SAMPLE_BLOB_LEN = 97;
constexpr std::uint32_t SAMPLE_HANDLE_COUNT = 3;

}  // namespace vesk_test

#endif  // VESK_MSG_SAMPLES_H
