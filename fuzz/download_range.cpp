// The Content-Range of a resumed download's 206 answer, as the server sends it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/web/DownloadFileBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint64_t first = 0, total = 0;
    tav::ParseContentRange(text, &first, &total);
    return 0;
}
