// The version record reader on arbitrary file contents (the probe reads whatever file the
// registry names).
// Promise: an accepted record carries the signature and at least one translation, its fixed
// information and translations are bytes of the file, and the version parts are its halves;
// a refused file leaves every field zero.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "platform/FileVersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A memory file, named through /proc, so that no file is left behind.
    static const int fd = memfd_create("file_version", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    CFileVersionInfo info;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const TavFixedFileInfo& fixed = info.FixedFileInfo();
    const std::string_view fixedBytes(reinterpret_cast<const char*>(&fixed), sizeof fixed);
    if (!info.Create(path)) {
        FUZZ_CHECK(fixedBytes.find_first_not_of('\0') == std::string_view::npos && info.Translations().empty(),
                   "a refused file leaves every field zero");
        return 0;
    }
    FUZZ_CHECK(fixed.dwSignature == CFileVersionInfo::kSignature, "an accepted record carries the signature");
    FUZZ_CHECK(!info.Translations().empty(), "an accepted record has translations");
    FUZZ_CHECK(file.find(fixedBytes) != std::string_view::npos, "the fixed information is bytes of the file");
    for (uint32_t t : info.Translations())
        FUZZ_CHECK(file.find(std::string_view(reinterpret_cast<const char*>(&t), sizeof t)) != std::string_view::npos,
                   "each translation is bytes of the file");
    FUZZ_CHECK(info.FileVersion(0) == fixed.dwFileVersionMS >> 16 && info.FileVersion(1) == (fixed.dwFileVersionMS & 0xFFFF) &&
                   info.FileVersion(2) == fixed.dwFileVersionLS >> 16 && info.FileVersion(3) == (fixed.dwFileVersionLS & 0xFFFF),
               "the file version parts are the halves of its words");
    return 0;
}
