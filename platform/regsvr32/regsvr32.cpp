// regsvr32 [/s] [/u] <library>: loads a component server library and calls its
// DllRegisterServer, or with /u its DllUnregisterServer. /s keeps it silent; otherwise the
// outcome is printed.
// Exit codes: 0 done, 1 bad arguments, 3 the library cannot be loaded, 4 it lacks the
// export, 5 the export failed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/Com.h"
#include "platform/Module.h"

namespace {

// Switches are one letter ("/s", "-s"); anything longer, such as an absolute path, is a library.
bool IsSwitch(const std::string& a) { return a.size() == 2 && (a[0] == '/' || a[0] == '-'); }

}  // namespace

int main(int argc, char** argv) {
    bool silent = false;
    bool unregister = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (IsSwitch(a)) {
            if (a[1] == 's' || a[1] == 'S') {
                silent = true;
                continue;
            }
            if (a[1] == 'u' || a[1] == 'U') {
                unregister = true;
                continue;
            }
            if (!silent) std::fprintf(stderr, "regsvr32: unknown switch %s\n", a.c_str());
            return 1;
        }
        if (!library.empty()) {
            if (!silent) std::fprintf(stderr, "regsvr32: only one library can be registered\n");
            return 1;
        }
        library = a;
    }
    if (library.empty()) {
        if (!silent) std::fprintf(stderr, "usage: regsvr32 [/s] [/u] <library>\n");
        return 1;
    }

    // A bare name must not send the loader through the library search path.
    std::error_code ec;
    std::string path = std::filesystem::absolute(library, ec).string();
    if (ec) path = library;

    tav::Module module;
    if (!module.Open(path)) {
        if (!silent) std::fprintf(stderr, "regsvr32: cannot load %s: %s\n", path.c_str(), module.Error().c_str());
        return 3;
    }
    // Both exports have the same shape.
    const char* name = unregister ? tav::kDllUnregisterServerName : tav::kDllRegisterServerName;
    auto entry = module.Function<tav::DllRegisterServerFunc>(name);
    if (!entry) {
        if (!silent) std::fprintf(stderr, "regsvr32: %s has no %s\n", path.c_str(), name);
        return 4;
    }
    tav::HRESULT hr = entry();
    if (!tav::Succeeded(hr)) {
        if (!silent)
            std::fprintf(stderr, "regsvr32: %s in %s failed: 0x%08x\n", name, path.c_str(), static_cast<unsigned>(hr));
        return 5;
    }
    if (!silent) std::printf("regsvr32: %s in %s succeeded\n", name, path.c_str());
    return 0;
}
