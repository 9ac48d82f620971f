/*
 * Converts class identifiers between text and a four-field record, and writes or removes the
 * registry keys that register one component server class. GuidText produces the braced upper-case
 * form that ParseGuid accepts, and every key name below is built from GuidText, so registration
 * and removal derive the same paths from one ClassRegistration. A ClassesRoot chosen once from
 * perUser fixes the hive and path prefix for every write and delete in a call. Registration stops
 * writing class keys at the first failure and only then turns to the type library, while removal
 * attempts every key.
 */
#include "platform/Com.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/ByteOrder.h"
#include "platform/Registry.h"

namespace tav {

std::optional<Guid> ParseGuid(std::string_view text) {
    // Braces are stripped only when both are present on a 38-character text; a single brace leaves
    // 37 characters and fails the length check below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    uint8_t bytes[16];
    size_t n = 0;
    // Hex digits are read in pairs and dashes are skipped; the checked dash positions split the
    // text into groups of 8, 4, 4, 4 and 12 digits, all even, so no pair straddles a dash.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') continue;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(text[i]), lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        // A misplaced dash or any non-hex character lands in a pair and fails the digit lookup;
        // the n == 16 test keeps a long text from writing past bytes.
        if (hi < 0 || lo < 0 || n == 16) return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) return std::nullopt;
    Guid g;
    // The first three fields are read big-endian because the text spells them most significant
    // digit first, so a first group of "0000000A" gives data1 = 10; the last eight bytes are
    // copied in text order.
    g.data1 = tav::GetBe32(bytes);
    g.data2 = tav::GetBe16(bytes + 4);
    g.data3 = tav::GetBe16(bytes + 6);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

std::string GuidText(const Guid& g) {
    // 40 bytes hold the 38 characters of the braced form plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

namespace {

// The classes root of a registration: HKEY_CLASSES_ROOT, or the user's own.
struct ClassesRoot {
    RegistryHive hive;
    std::string prefix;

    // Per-user registration goes under HKEY_CURRENT_USER with the prefix, so "CLSID\{...}" becomes
    // "Software\Classes\CLSID\{...}"; otherwise the path is used as given under HKEY_CLASSES_ROOT.
    explicit ClassesRoot(bool perUser)
        : hive(perUser ? RegistryHive::CurrentUser : RegistryHive::ClassesRoot),
          prefix(perUser ? "Software\\Classes\\" : "") {}

    // Creates the key and, when given, writes its default value and one named value.
    bool Write(const std::string& path, const std::optional<std::string>& defaultValue = std::nullopt,
               const char* name = nullptr, const std::string& value = {}) const {
        RegistryKey key;
        // Any nonzero result from the registry counts as failure; the empty name writes the key's
        // default value, and a null name skips the named value.
        if (key.Create(hive, prefix + path) != 0) return false;
        if (defaultValue && key.SetString("", *defaultValue) != 0) return false;
        return !name || key.SetString(name, value) == 0;
    }
    bool Delete(const std::string& path) const {
        int rc = RegistryDeleteKey(hive, prefix + path);
        // A key that is already gone counts as removed, so unregistering twice or after a partial
        // registration still succeeds.
        return rc == 0 || rc == ENOENT;
    }
};

}  // namespace

HRESULT RegisterServerClass(const ClassRegistration& r) {
    const ClassesRoot root(r.perUser);
    const std::string clsid = GuidText(r.clsid);
    const std::string base = "CLSID\\" + clsid;
    bool ok = true;
    if (r.appId) {
        const std::string appId = GuidText(*r.appId);
        ok = root.Write("AppID\\" + appId, r.appIdName.empty() ? r.description : r.appIdName);
        if (!r.appIdModuleName.empty())
            ok = ok && root.Write("AppID\\" + r.appIdModuleName, std::nullopt, "AppID", appId);
    }
    if (!r.versionedProgId.empty())
        ok = ok && root.Write(r.versionedProgId, r.description) && root.Write(r.versionedProgId + "\\CLSID", clsid);
    if (!r.progId.empty()) {
        ok = ok && root.Write(r.progId, r.description) && root.Write(r.progId + "\\CLSID", clsid);
        if (!r.versionedProgId.empty()) ok = ok && root.Write(r.progId + "\\CurVer", r.versionedProgId);
    }
    // The CLSID key carries an AppID named value only when an appId is given.
    ok = ok && (r.appId ? root.Write(base, r.description, "AppID", GuidText(*r.appId)) : root.Write(base, r.description));
    if (!r.versionedProgId.empty()) ok = ok && root.Write(base + "\\ProgID", r.versionedProgId);
    if (!r.progId.empty()) ok = ok && root.Write(base + "\\VersionIndependentProgID", r.progId);
    ok = ok && root.Write(base + "\\InprocServer32", r.serverPath, "ThreadingModel", "Apartment");
    if (r.control) {
        ok = ok && root.Write(base + "\\Programmable") && root.Write(base + "\\Control") &&
             root.Write(base + "\\ToolboxBitmap32", r.serverPath + ", " + std::to_string(r.toolboxBitmap)) &&
             root.Write(base + "\\MiscStatus", "0") &&
             root.Write(base + "\\MiscStatus\\1", std::to_string(r.miscStatus)) &&
             root.Write(base + "\\Version", r.controlVersion);
    }
    if (r.typeLib) ok = ok && root.Write(base + "\\TypeLib", GuidText(*r.typeLib));
    // Type library keys are written only after every class entry succeeded, so a class failure
    // never reports SELFREG_E_TYPELIB.
    if (!ok) return SELFREG_E_CLASS;
    if (r.typeLib) {
        const std::string lib = "TypeLib\\" + GuidText(*r.typeLib) + "\\" + r.typeLibVersion;
        bool libOk = root.Write(lib, r.typeLibName) && root.Write(lib + "\\0\\linux64", r.serverPath) &&
                     root.Write(lib + "\\FLAGS", "0");
        if (!libOk) return SELFREG_E_TYPELIB;
    }
    return S_OK;
}

HRESULT UnregisterServerClass(const ClassRegistration& r) {
    const ClassesRoot root(r.perUser);
    std::vector<std::string> keys;
    if (!r.versionedProgId.empty()) keys.push_back(r.versionedProgId);
    if (!r.progId.empty()) keys.push_back(r.progId);
    keys.push_back("CLSID\\" + GuidText(r.clsid));
    if (r.typeLib) keys.push_back("TypeLib\\" + GuidText(*r.typeLib));
    if (r.appId) {
        keys.push_back("AppID\\" + GuidText(*r.appId));
        if (!r.appIdModuleName.empty()) keys.push_back("AppID\\" + r.appIdModuleName);
    }
    bool ok = true;
    // Delete is evaluated before ok, so a failure does not short-circuit the removal of the
    // remaining keys.
    for (const auto& k : keys) ok = root.Delete(k) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace tav
