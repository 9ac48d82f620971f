// The FLV index and tag reads on an arbitrary file.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/rtmp/FLVDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("flv", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    CVelaFLVDecoder decoder;
    if (decoder.Open("/proc/self/fd/" + std::to_string(fd))) {
        std::vector<uint8_t> bytes;
        decoder.Seek(size > 0 ? data[0] * 40u : 0);
        while (const FlvTagRecord* tag = decoder.NextTagUpTo(0xFFFFFFFF)) decoder.ReadTagData(*tag, bytes);
    }
    close(fd);
    return 0;
}
