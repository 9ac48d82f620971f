// libFuzzer entry: the version record reader on arbitrary file contents (the probe reads
// whatever file the registry names).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/FileVersionInfo.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char templ[] = "/tmp/file_version_fuzzXXXXXX";
        int fd = mkstemp(templ);
        if (fd >= 0) close(fd);
        return std::string(templ);
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    CFileVersionInfo info;
    if (info.Create(path)) FUZZ_CHECK(!info.Translations().empty(), "a valid record has translations");
    return 0;
}
