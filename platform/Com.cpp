#include "platform/Com.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/Registry.h"

namespace tav {

std::optional<Guid> ParseGuid(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') continue;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = digit(text[i]), lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n == 16) return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) return std::nullopt;
    Guid g;
    g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

std::string GuidText(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

namespace {
// Creates the key and writes its default value and, when given, one named value.
bool WriteKey(const std::string& path, const std::string& defaultValue, const char* name = nullptr,
              const std::string& value = {}) {
    RegistryKey key;
    if (key.Create(RegistryHive::ClassesRoot, path) != 0) return false;
    if (key.SetString("", defaultValue) != 0) return false;
    return !name || key.SetString(name, value) == 0;
}
}  // namespace

HRESULT RegisterServerClass(const ClassRegistration& r) {
    const std::string clsid = GuidText(r.clsid);
    const std::string base = "CLSID\\" + clsid;
    bool ok = r.appId ? WriteKey(base, r.description, "AppID", GuidText(*r.appId)) : WriteKey(base, r.description);
    ok = ok && WriteKey(base + "\\InprocServer32", r.serverPath, "ThreadingModel", "Apartment");
    if (!r.versionedProgId.empty()) {
        ok = ok && WriteKey(base + "\\ProgID", r.versionedProgId);
        ok = ok && WriteKey(r.versionedProgId, r.description) && WriteKey(r.versionedProgId + "\\CLSID", clsid);
    }
    if (!r.progId.empty()) {
        ok = ok && WriteKey(base + "\\VersionIndependentProgID", r.progId);
        ok = ok && WriteKey(r.progId, r.description) && WriteKey(r.progId + "\\CLSID", clsid);
        if (!r.versionedProgId.empty()) ok = ok && WriteKey(r.progId + "\\CurVer", r.versionedProgId);
    }
    if (r.appId) ok = ok && WriteKey("AppID\\" + GuidText(*r.appId), r.description);
    if (!ok) return SELFREG_E_CLASS;
    if (r.typeLib) {
        const std::string lib = "TypeLib\\" + GuidText(*r.typeLib) + "\\" + r.typeLibVersion;
        bool libOk = WriteKey(base + "\\TypeLib", GuidText(*r.typeLib)) && WriteKey(lib, r.typeLibName) &&
                     WriteKey(lib + "\\0\\linux64", r.serverPath) && WriteKey(lib + "\\FLAGS", "0");
        if (!libOk) return SELFREG_E_TYPELIB;
    }
    return S_OK;
}

HRESULT UnregisterServerClass(const ClassRegistration& r) {
    std::vector<std::string> keys = {"CLSID\\" + GuidText(r.clsid)};
    if (!r.progId.empty()) keys.push_back(r.progId);
    if (!r.versionedProgId.empty()) keys.push_back(r.versionedProgId);
    if (r.appId) keys.push_back("AppID\\" + GuidText(*r.appId));
    if (r.typeLib) keys.push_back("TypeLib\\" + GuidText(*r.typeLib));
    for (const auto& k : keys) {
        int rc = RegistryDeleteKey(RegistryHive::ClassesRoot, k);
        if (rc != 0 && rc != ENOENT) return SELFREG_E_CLASS;
    }
    return S_OK;
}

}  // namespace tav
