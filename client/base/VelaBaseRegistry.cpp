/*
 * Records the program's path and version, writes them and the q507 link-protocol keys through
 * tav::RegistryKey, and registers a desktop-file handler for q507 links with xdg-mime.
 * RegisterAtStartup sets the order: module info, vendor and product (which rebuild the key path),
 * app values, protocol, then the install probe only when the earlier steps succeeded. lastError_
 * is shared by every writer and holds the code of the latest failure. CReg reads a CurrentVersion
 * value.
 */
#include "client/base/VelaBaseRegistry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/AtomicFile.h"
#include "common/TextConv.h"
#include "platform/FileVersionInfo.h"
#include "platform/Module.h"
#include "platform/Process.h"

namespace {

constexpr char kProtocol[] = "q507";
constexpr int kXdgMimeTimeoutMs = 10000;

// Four 16-bit parts, most significant first.
template <class Part>
std::string VersionText(Part part) {
    char buf[64];
    // Example: parts 1, 2, 3 and 4 give "1.2.3 build 4".
    std::snprintf(buf, sizeof buf, "%d.%d.%d build %d", part(0), part(1), part(2), part(3));
    return buf;
}

// An address inside the program, for the version record of its module.
void ProgramModuleMarker() {}

// One argument of an Exec line: quoted, with the quoting escapes and then the escapes of
// a desktop-file string value. False for control characters, which no Exec line can carry.
bool QuoteExecArgument(std::string_view arg, std::string* out) {
    // First pass: shell-style quoting, with '%' doubled for the field-code rules. Example: /a$b
    // becomes "/a\$b".
    std::string quoted = "\"";
    for (char c : arg) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    out->clear();
    // Second pass: the desktop-file string escape doubles each backslash, so "/a\$b" is written as
    // "/a\\$b".
    for (char c : quoted) {
        if (c == '\\') *out += '\\';
        *out += c;
    }
    return true;
}

std::string FindInPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // Empty PATH entries are skipped instead of meaning the current folder. rest has already
        // advanced, so the loop still ends.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

// Builds the default key path so WriteValue has a target even before a vendor or product is set.
CVelaBaseRegistry::CVelaBaseRegistry() { BuildKeyPath(); }

// Clears every field first, so a missing program path or version record leaves them empty. It
// returns true in every case. An empty versionFile reads the version record of the module holding
// ProgramModuleMarker.
bool CVelaBaseRegistry::ReadModuleInfo(const std::string& versionFile) {
    programPath_.clear();
    programFolder_.clear();
    programFileName_.clear();
    if (!tav::ProgramPath().empty()) {
        programFileName_ = tav::ProgramFileName();
        programFolder_ = tav::InstallFolder();
        programPath_ = programFolder_ + "/" + programFileName_;
    }
    fileVersion_.clear();
    productVersion_.clear();
    CFileVersionInfo info;
    bool found = versionFile.empty() ? info.Create(reinterpret_cast<const void*>(&ProgramModuleMarker))
                                     : info.Create(versionFile);
    if (found) {
        fileVersion_ = VersionText([&info](int i) { return static_cast<int>(info.FileVersion(i)); });
        productVersion_ = VersionText([&info](int i) { return static_cast<int>(info.ProductVersion(i)); });
    }
    return true;
}

void CVelaBaseRegistry::BuildKeyPath() {
    // Empty parts fall back to the defaults. Vendor "TA.V" and product "Q507" give
    // SOFTWARE\TA.V\Q507.
    keyPath_ = "SOFTWARE\\" + (vendor_.empty() ? std::string("Ta.v test") : vendor_) + "\\" +
               (product_.empty() ? std::string("test") : product_);
}

bool CVelaBaseRegistry::SetVendor(std::string_view vendor) {
    vendor_ = vendor;
    BuildKeyPath();
    return true;
}

bool CVelaBaseRegistry::SetProduct(std::string_view product) {
    product_ = product;
    BuildKeyPath();
    return true;
}

bool CVelaBaseRegistry::WriteValue(std::string_view name, std::string_view data) {
    tav::RegistryKey key;
    // lastError_ keeps whichever of Create or SetString failed, or 0.
    lastError_ = key.Create(tav::RegistryHive::LocalMachine, keyPath_);
    if (lastError_ == 0) lastError_ = key.SetString(name, data);
    return lastError_ == 0;
}

bool CVelaBaseRegistry::WriteAppValues() {
    // Each write's result is ignored, and the method returns true. Only the last write's code
    // stays in lastError_.
    WriteValue("AppPath", programFolder_);
    WriteValue("AppName", programFileName_);
    WriteValue("File Version", fileVersion_);
    WriteValue("Product Version", productVersion_);
    return true;
}

bool CVelaBaseRegistry::WriteProtocolKeys() {
    struct Step {
        std::string key;
        const char* name;
        std::string value;
    };
    const std::string p = kProtocol;
    const Step steps[] = {
        {p, "", "q507Protocol"},
        {p, "URL Protocol", programPath_},
        {p + "\\DefaultIcon", "", programPath_ + ",0"},
        {p + "\\shell\\open\\command", "", "\"" + programPath_ + "\" \"%1\""},
    };
    // Stops at the first failure, and the keys already written stay in place.
    for (const auto& s : steps) {
        tav::RegistryKey key;
        lastError_ = key.Create(tav::RegistryHive::ClassesRoot, s.key);
        if (lastError_ == 0) lastError_ = key.SetString(s.name, s.value);
        if (lastError_ != 0) return false;
    }
    return true;
}

std::string CVelaBaseRegistry::DesktopFilePath() {
    std::string data;
    // XDG_DATA_HOME counts only when it is absolute. Without it or HOME the path is empty, and
    // registration fails with ENOENT.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
        data = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return data + "/applications/" + kDesktopFileId;
}

bool CVelaBaseRegistry::RegisterDesktopHandler() {
    const std::string file = DesktopFilePath();
    std::string exec;
    if (file.empty() || programPath_.empty()) {
        lastError_ = ENOENT;
        return false;
    }
    if (!QuoteExecArgument(programPath_, &exec)) {
        lastError_ = EINVAL;
        return false;
    }
    // %u hands the link over as one argument.
    const std::string content =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=TavMusic\n"
        "Comment=Opens q507 room links\n"
        "Exec=" + exec + " %u\n"
        "MimeType=x-scheme-handler/q507;\n"
        "NoDisplay=true\n"
        "Terminal=false\n";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    if (ec) {
        lastError_ = ec.value();
        return false;
    }
    if ((lastError_ = tav::WriteFileAtomically(file, content)) != 0) return false;

    const std::string xdgMime = FindInPath("xdg-mime");
    // With no xdg-mime on PATH, the written desktop file alone counts as success.
    if (xdgMime.empty()) return true;
    pid_t pid = tav::Spawn(xdgMime, {"default", kDesktopFileId, "x-scheme-handler/q507"});
    if (pid < 0) {
        lastError_ = errno;
        return false;
    }
    int exitCode = -1;
    // After the timeout the child is killed and then waited for without a limit, so it is reaped.
    if (!tav::WaitProcess(pid, kXdgMimeTimeoutMs, &exitCode)) {
        kill(pid, SIGKILL);
        tav::WaitProcess(pid, -1, &exitCode);
        lastError_ = ETIMEDOUT;
        return false;
    }
    if (exitCode != 0) {
        // A nonzero exit of xdg-mime is reported as ECHILD.
        lastError_ = ECHILD;
        return false;
    }
    return true;
}

bool CVelaBaseRegistry::RegisterProtocol() {
    if (!WriteProtocolKeys()) return false;
    if (!RegisterDesktopHandler()) return false;
    lastError_ = 0;
    return true;
}

bool CVelaBaseRegistry::RegisterProbe() {
    const std::string probe = programFolder_ + "/" + tav::LocalFileName("InstallProbe.dll");
    struct stat st;
    // Only a regular file counts. The registrar runs detached, so the result says only whether it
    // started.
    if (programFolder_.empty() || stat(probe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::string regsvr32 = programFolder_ + "/" + tav::LocalFileName("regsvr32.exe");
    return tav::SpawnDetached(regsvr32, {probe, "/s"});
}

bool CVelaBaseRegistry::RegisterAtStartup() {
    // Reads module info again so the path and version are current before the values are written.
    ReadModuleInfo();
    SetVendor("TA.V");
    SetProduct("Q507");
    bool values = WriteAppValues();
    bool protocol = RegisterProtocol();
    if (values && protocol) RegisterProbe();
    // Only the protocol result is returned; failed app values or probe do not change it.
    return protocol;
}

bool CReg::ReadCurrentVersion(std::string* text) const {
    std::string value;
    if (key_.GetString("CurrentVersion", &value) != 0) return false;
    // The caller's buffer holds 99 characters.
    if (tav::Utf8ToUtf16(value).size() > 99) return false;
    *text = std::move(value);
    return true;
}
