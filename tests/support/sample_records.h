// Valid, well-filled requests and replies of every message type, with every optional pointer
// set, for tests that need real encodings (fault injection, allocation bounds, garbage).
#ifndef VESK_SAMPLE_RECORDS_H
#define VESK_SAMPLE_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskutils/schema.h"

namespace vesk_test {

// Owns the records and everything their pointers refer to.
class SampleRecords {
public:
    // `payload` goes into every blob, string and text field that can hold it (cut to fit).
    explicit SampleRecords(const std::string& payload = "sample-payload");
    SampleRecords(const SampleRecords&) = delete;
    SampleRecords& operator=(const SampleRecords&) = delete;

    msg_request& request(msg_type type) { return requests_[type]; }
    msg_reply& reply(msg_type type) { return replies_[type]; }

private:
    std::string payload_;
    std::vector<std::uint8_t> bytes_;
    std::vector<char> text_;
    std::vector<std::uint8_t> list_storage_;
    std::vector<std::uint8_t> list_storage2_;
    vesk_handle challenge_ = {};
    vesk_ntlm_server_args ntlm_ = {};
    vesk_http_digest_client_args digest_client_ = {};
    vesk_http_digest_server_args digest_server_ = {};
    msg_request requests_[MSG_TYPE_COUNT] = {};
    msg_reply replies_[MSG_TYPE_COUNT] = {};
};

// Encodes with the library's coding functions (the record's fn_free is not called: none set).
std::vector<std::uint8_t> encode_request(msg_request& request);
std::vector<std::uint8_t> encode_reply(msg_reply& reply);

}  // namespace vesk_test

#endif  // VESK_SAMPLE_RECORDS_H
