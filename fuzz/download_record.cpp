// A download's "<target>.info" record as a later run reads it back from disk. Short inputs
// are padded with zeros to a whole record, as the record file is always written whole.
// Promise: only a whole record is read, and its address is no longer than the record's 4096
// UTF-16 units can hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/room/DownloadFileBase.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kRecord = 8208;
    tav::DownloadRecord record;
    const bool exact = tav::ReadDownloadRecord(data, size, &record);
    FUZZ_CHECK(exact == (size == kRecord), "only a whole record is read");
    std::vector<unsigned char> whole(data, data + (size < kRecord ? size : kRecord));
    whole.resize(kRecord, 0);
    FUZZ_CHECK(tav::ReadDownloadRecord(whole.data(), whole.size(), &record), "a whole record is read");
    // At most 4096 UTF-16 units, each at most three UTF-8 bytes (a pair makes four from two).
    FUZZ_CHECK(record.url.size() <= 4096 * 3, "the address stays within the record");
    return 0;
}
