// The updater's manifest reader ("q507.tmp") on arbitrary bytes, and lookups in what
// it kept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/VelaCRC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tav::updater::CVelaCRC crc;
    crc.LoadManifestBuffer(data, size);
    for (const char* path : {"TavMusic", "update\\a.txt", "..\\..\\x", ""}) (void)crc.FindManifestCrc(path);
    // The input's own tail as a path, so that lookups reach entries it defines.
    size_t n = size < 64 ? size : 64;
    (void)crc.FindManifestCrc(std::string(reinterpret_cast<const char*>(data) + size - n, n));
    return 0;
}
