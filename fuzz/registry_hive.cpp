// Registry hive files (.reg text) as the registry layer reads them from disk. A hive the
// reader accepts keeps every value through a write of one unrelated value: parse, write,
// parse again. A hive it refuses is never rewritten.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/Registry.h"

using tav::RegistryHive;

namespace {

std::string Folder() {
    static const std::string folder = [] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/tav-fuzz-reg-XXXXXX");
        const char* made = mkdtemp(pattern.data());
        FUZZ_CHECK(made, "a private registry folder");
        setenv("TAV_REGISTRY_DIR", made, 1);
        return std::string(made);
    }();
    return folder;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool IsProbe(const tav::RegistryValueEntry& e) { return Lower(e.name) == "probe" && Lower(e.key) == "fuzz\\probe"; }

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Folder();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string file = tav::RegistryHiveFile(RegistryHive::CurrentUser);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::vector<tav::RegistryValueEntry> before, after;
    const bool accepted = tav::RegistryReadHiveText(text, RegistryHive::CurrentUser, &before);

    tav::RegistryKey key;
    int rc = key.Create(RegistryHive::CurrentUser, "Fuzz\\Probe");
    if (rc == 0) rc = key.SetString("probe", "1");
    if (!accepted) {
        FUZZ_CHECK(rc == EBADMSG, "a refused hive refuses writes");
        FUZZ_CHECK(Slurp(file) == text, "a refused hive is left as it was");
        return 0;
    }
    FUZZ_CHECK(rc == 0, "an accepted hive takes a write");
    const std::string written = Slurp(file);
    FUZZ_CHECK(tav::RegistryReadHiveText(written, RegistryHive::CurrentUser, &after), "a written hive reads fully");
    // The probe, and the probe key's parents, are all the write adds (or changes, when the
    // hive had them).
    std::vector<tav::RegistryValueEntry> kept;
    for (const auto& e : before)
        if (!IsProbe(e)) kept.push_back(e);
    std::vector<tav::RegistryValueEntry> afterKept;
    bool probeSeen = false;
    for (const auto& e : after) {
        if (IsProbe(e)) {
            FUZZ_CHECK(e.kind == "string" && e.data == "1", "the probe reads back");
            probeSeen = true;
            continue;
        }
        afterKept.push_back(e);
    }
    FUZZ_CHECK(probeSeen, "the probe was written");
    FUZZ_CHECK(afterKept == kept, "every other value is unchanged");
    std::string s;
    FUZZ_CHECK(key.GetString("probe", &s) == 0 && s == "1", "the probe reads through the layer");
    return 0;
}
