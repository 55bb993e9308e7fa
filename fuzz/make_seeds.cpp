// Writes the seed corpora of the fuzz targets: the valid encodings of all 42 record types
// (requests and replies, nullable pointers NULL and set), and texts for the conversions.
//   make_seeds CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "msg_samples.h"
#include "veskutils/msg_coding.h"

namespace {

// For each record type the program builds a sample request and reply, sizes and encodes them, and
// writes the bytes once plain for the decode targets and once behind a selector byte for the round
// trip. The conversion texts follow, each written once per selector 0 to 2. Existing seeds of the
// same name are overwritten, so a rerun refreshes the corpus in place. The root directory must be
// made before the first seed, because mkdir creates one level only.
void write_seed(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    (void)mkdir(dir.c_str(), 0755);  // exists already, mostly
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> with_prefix(std::uint8_t first, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out = {first};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds CORPUS_DIR\n", stderr);
        return 2;
    }
    const std::string root = argv[1];
    (void)mkdir(root.c_str(), 0755);
    // Declared outside the loops, so it outlives every sample record that was built with it.
    vesk_test::SampleArena arena;
    for (vesk_test::Nullables n : {vesk_test::Nullables::kNull, vesk_test::Nullables::kSet}) {
        const std::string suffix = n == vesk_test::Nullables::kNull ? "-null" : "-set";
        for (std::uint32_t t = 0; t < MSG_TYPE_COUNT; ++t) {
            msg_request request = vesk_test::sample_request(t, n, arena);
            // The buffer takes exactly the calculated length, since the decoders refuse trailing
            // bytes.
            std::vector<std::uint8_t> req(msg_calc_encoded_request_len(&request));
            msg_encode_request(&request, static_cast<std::uint32_t>(req.size()), req.data());
            msg_reply reply = vesk_test::sample_reply(t, n, arena);
            std::vector<std::uint8_t> rep(msg_calc_encoded_reply_len(&reply));
            msg_encode_reply(&reply, static_cast<std::uint32_t>(rep.size()), rep.data());
            const std::string name = "type" + std::to_string(t) + suffix;
            write_seed(root + "/msg_decode_request", name, req);
            write_seed(root + "/msg_decode_reply", name, rep);
            // The round-trip target takes an even first byte as a request and an odd one as a
            // reply.
            write_seed(root + "/msg_roundtrip", "request-" + name, with_prefix(0, req));
            write_seed(root + "/msg_roundtrip", "reply-" + name, with_prefix(1, rep));
        }
    }
    const std::vector<std::string> texts = {"00010203-0405-0607-0809-0a0b0c0d0e0f", "0A1b", "abc", "",
                                            "00ff", "h\xc3\xa9llo \xe2\x82\xac", "\xc3"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::uint8_t> bytes(texts[i].begin(), texts[i].end());
        for (std::uint8_t kind = 0; kind < 3; ++kind) {
            // Selectors 0 and 1 read the 40 as output size: "0A1b" needs 8 bytes as UTF-16 and
            // fits, the 36-character handle would need 72. Selector 2 has no size byte, so there
            // the 40 is simply the first byte to print.
            std::vector<std::uint8_t> seed = {kind, 40};
            seed.insert(seed.end(), bytes.begin(), bytes.end());
            write_seed(root + "/conversion", "text" + std::to_string(i) + "-" + std::to_string(kind), seed);
        }
    }
    return 0;
}
