// Base64 decoding of arbitrary text (the password store and the service's replies carry
// it). Input: one byte giving the output limit, then the text. A decoded value stays
// within the limit and the text's three quarters, and encoding the data decodes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Base64.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t limit = size_t(data[0]) * 4;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (const auto decoded = tav::Base64Decode(text, limit)) {
        FUZZ_CHECK(decoded->size() <= limit, "within the limit");
        FUZZ_CHECK(decoded->size() <= text.size() / 4 * 3, "three bytes per four characters at most");
    }
    const std::string encoded = tav::Base64Encode(data, size);
    const auto back = tav::Base64Decode(encoded, size);
    FUZZ_CHECK(back && *back == std::string(reinterpret_cast<const char*>(data), size), "round trip");
    return 0;
}
