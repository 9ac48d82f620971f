// INI files as the client and the audio engine read them from disk. Reads of the keys the
// program uses, then a write of one key: it reads back, and every other key keeps its value.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/Profile.h"
#include "fuzz/FuzzCheck.h"

namespace {

const std::string& File() {
    static const std::string file = [] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/tav-fuzz-ini-XXXXXX");
        const char* made = mkdtemp(pattern.data());
        FUZZ_CHECK(made, "a private folder");
        return std::string(made) + "/TavMusic.ini";
    }();
    return file;
}

const std::pair<const char*, const char*> kKeys[] = {
    {"Client", "HessionObject"}, {"Client", "LoginObject"}, {"Client", "AutoUpdate"}, {"Client", "UpdateURL"},
    {"Device", "Backend"},       {"Device", "CaptureFile"}, {"Volume", "music"},      {"a", "k"},
    {"b", "k"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& file = File();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<std::string> before;
    for (const auto& [section, key] : kKeys) {
        before.push_back(tav::ProfileGetString(section, key, "\x01missing", file));
        (void)tav::ProfileGetString(section, key, "", file, 8);
        (void)tav::ProfileGetInt(section, key, -1, file);
    }
    if (!tav::ProfileWriteString("Client", "SeedServer", "10.0.0.1:8000", file)) return 0;
    FUZZ_CHECK(tav::ProfileGetString("Client", "SeedServer", "", file) == "10.0.0.1:8000", "a written key reads back");
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        FUZZ_CHECK(tav::ProfileGetString(kKeys[i].first, kKeys[i].second, "\x01missing", file) == before[i],
                   "a write keeps every other key");
    }
    return 0;
}
