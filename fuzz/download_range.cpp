// The Content-Range of a resumed download's 206 answer, as the server sends it.
// Promise: an accepted range is exactly "bytes F-L/T" in plain digits with F <= L < T over
// the whole 64-bit space, and F and T are the numbers written there (no wrap, no sign).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/room/DownloadFileBase.h"
#include "fuzz/FuzzCheck.h"

namespace {

// The digits of the next field up to 'end' as a number without leading zeros, or "" when
// the field is not plain digits; moves on past the field and its end.
std::string Field(const std::string& text, size_t* at, char end) {
    size_t stop = end ? text.find(end, *at) : text.size();
    if (stop == std::string::npos || stop == *at) return "";
    std::string digits = text.substr(*at, stop - *at);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return "";
    *at = stop + 1;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return digits;
}

// Decimal texts without leading zeros, compared as numbers.
bool Less(const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t first = 0, total = 0;
    if (!tav::ParseContentRange(text, &first, &total)) return 0;
    FUZZ_CHECK(text.rfind("bytes ", 0) == 0, "an accepted range starts with its unit");
    size_t at = 6;
    const std::string f = Field(text, &at, '-'), l = Field(text, &at, '/'), t = Field(text, &at, 0);
    FUZZ_CHECK(!f.empty() && !l.empty() && !t.empty(), "an accepted range is three plain numbers");
    FUZZ_CHECK(f == std::to_string(first) && t == std::to_string(total), "the numbers read are the numbers written");
    FUZZ_CHECK(!Less(l, f) && Less(l, t), "an accepted range lies inside the file");
    return 0;
}
