// libFuzzer entry: the version record reader on arbitrary file contents (the probe reads
// whatever file the registry names).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/FileVersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A memory file, named through /proc, so that no file is left behind.
    static const int fd = memfd_create("file_version", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    CFileVersionInfo info;
    if (info.Create(path)) FUZZ_CHECK(!info.Translations().empty(), "a valid record has translations");
    return 0;
}
