// The update index "update.lst" as the update check reads it: lines split as it splits them,
// each through the index line reader. An accepted name never leaves the update folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/PatchAgent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        tav::PatchAgent::Entry entry;
        if (!tav::PatchAgent::ParseIndexLine(line, &entry)) continue;
        const std::filesystem::path target = (std::filesystem::path("/install/update") / entry.name).lexically_normal();
        const std::string text = target.string();
        FUZZ_CHECK(text.rfind("/install/update/", 0) == 0 && text.size() > 16, "an index name stays inside update/");
    }
    return 0;
}
