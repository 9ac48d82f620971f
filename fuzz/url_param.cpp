// Room links from the command line and the web hall, read for every parameter the client
// takes. A value found is exactly the text between the offsets given for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/web/UrlParam.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const char* const kKeys[] = {"Function", "UserID", "AuthID", "RoomID", "RoomType", "AGIP",
                                        "AGPort",   "SeedIP", "SeedPort", "RoomName", ""};
    for (const char* key : kKeys) {
        int start = -2, end = -2;
        const std::string value = GetUrlParam(text, key, &start, &end);
        if (start < 0) {
            FUZZ_CHECK(start == -1 && end == -1 && value.empty(), "an absent value has no offsets");
            continue;
        }
        FUZZ_CHECK(start <= end && static_cast<size_t>(end) <= text.size(), "offsets inside the text");
        FUZZ_CHECK(text.substr(start, end - start) == value, "the value is the text between its offsets");
    }
    return 0;
}
