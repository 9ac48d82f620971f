#pragma once
// The shapes of in-process component servers: result codes, class and interface
// identifiers, IUnknown and IClassFactory, the DllRegisterServer export that the
// `regsvr32` program calls, and the class registration under HKEY_CLASSES_ROOT that a
// server writes from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Module.h"

// Marks an exported entry point of a component server library.
#define TAV_COM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tav {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" (braces optional, any case).
std::optional<Guid> ParseGuid(std::string_view text);
// Upper case, with braces.
std::string GuidText(const Guid& guid);

inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The export that registers a server's classes.
using DllRegisterServerFunc = HRESULT (*)();
inline constexpr const char kDllRegisterServerName[] = "DllRegisterServer";

// What a server registers for one class.
struct ClassRegistration {
    Guid clsid;
    std::string description;
    std::string progId;           // version-independent, e.g. "Vendor.Class"
    std::string versionedProgId;  // e.g. "Vendor.Class.1"
    std::string serverPath;       // full name of the library (ServerModulePath)
    std::optional<Guid> appId;
    std::optional<Guid> typeLib;  // the type information lives in the server library
    std::string typeLibName;
    std::string typeLibVersion = "1.0";
};

// Full name of the library that contains the given address (a function of the server).

// Writes CLSID\{clsid} (InprocServer32, ProgID, VersionIndependentProgID, TypeLib), both
// ProgIDs, AppID\{appid} and TypeLib\{libid}. S_OK, or SELFREG_E_CLASS when the registry
// cannot be written.
HRESULT RegisterServerClass(const ClassRegistration& registration);
// Removes what RegisterServerClass wrote; keys already gone are fine.
HRESULT UnregisterServerClass(const ClassRegistration& registration);

}  // namespace tav
