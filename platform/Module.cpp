/*
 * Wraps the dynamic loader: a Module owns at most one dlopen handle, closing it on destruction, on
 * move-assignment and before each new Open, and keeps the loader's last error text for Error().
 * LocalFileName maps ".dll" endings to ".so" and drops ".exe" endings. ServerModulePath asks the
 * loader which loaded file holds an address.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/Process.h"

namespace tav {

namespace {
// Compares the last suffix.size() characters after tolower; the unsigned char cast keeps bytes
// above 127 from reaching tolower as negative values.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}
}  // namespace

std::string ServerModulePath(const void* addressInModule) {
    Dl_info info{};
    link_map* map = nullptr;
    // RTLD_DL_LINKMAP also fills map with the loader's entry for the module; a null address, or
    // one in no loaded module, yields an empty string.
    if (!addressInModule || !dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) {
        return {};
    }
    // The program itself has no name in the loader's list (dladdr gives argv[0]).
    if (map && (!map->l_name || !*map->l_name)) return ProgramPath();
    return info.dli_fname ? info.dli_fname : std::string();
}

std::string LocalFileName(std::string_view original) {
    if (EndsWithNoCase(original, ".dll"))
        return std::string(original.substr(0, original.size() - 4)) + ".so";
    if (EndsWithNoCase(original, ".exe"))
        return std::string(original.substr(0, original.size() - 4));
    return std::string(original);
}

Module::~Module() { Close(); }

// The source's handle becomes null so only this object closes it.
Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)), error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool Module::Open(const std::string& path) {
    Close();
    // Clears any stale error so the dlerror after a failed dlopen reports this call.
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error_ = e ? e : "dlopen failed";
        return false;
    }
    path_ = path;
    error_.clear();
    return true;
}

void* Module::Symbol(const char* name) const {
    if (!handle_) return nullptr;
    // error_ is mutable so this const lookup can record why it failed.
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
        const char* e = dlerror();
        error_ = e ? e : "symbol not found";
    }
    return p;
}

void Module::Close() {
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
    // Path is cleared even when nothing was open; Error() is kept.
    path_.clear();
}

}  // namespace tav
