#pragma once
// Loading of shared libraries by path, and the mapping of the system's
// own file names ("TavPeer.dll", "TavUpdate.exe") to local ones.
#include <string>
#include <string_view>

namespace tav {

// "TavPeer.dll" -> "TavPeer.so", "TavUpdate.exe" -> "TavUpdate"; other names unchanged.
// The extension is matched case-insensitively; folders in the name are kept.
std::string LocalFileName(std::string_view original);

// Full name of the file of the module (library or the program itself) holding the
// address; empty when none does.
std::string ServerModulePath(const void* addressInModule);

class Module {
public:
    Module() = default;
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;

    // dlopen(RTLD_NOW | RTLD_LOCAL). False with Error() set on failure.
    bool Open(const std::string& path);
    void* Symbol(const char* name) const;
    template <class F> F Function(const char* name) const { return reinterpret_cast<F>(Symbol(name)); }
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }
    const std::string& Path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    mutable std::string error_;
};

}  // namespace tav
