#pragma once
// The shapes of in-process component servers: result codes, class and interface
// identifiers, IUnknown and IClassFactory, the exports of a server library (the
// `regsvr32` program calls DllRegisterServer and DllUnregisterServer), and the class
// registration under HKEY_CLASSES_ROOT, or the user's "Software\Classes", that a server
// writes from them.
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

// The exports of a server library.
// Registers the server's classes.
using DllRegisterServerFunc = HRESULT (*)();
inline constexpr const char kDllRegisterServerName[] = "DllRegisterServer";
// Removes what DllRegisterServer wrote.
using DllUnregisterServerFunc = HRESULT (*)();
inline constexpr const char kDllUnregisterServerName[] = "DllUnregisterServer";
// S_OK when no object, class object or server lock is held, so the library may be unloaded.
using DllCanUnloadNowFunc = HRESULT (*)();
inline constexpr const char kDllCanUnloadNowName[] = "DllCanUnloadNow";
// The class object (factory) of a class: (clsid, iid, out).
using DllGetClassObjectFunc = HRESULT (*)(const Guid* clsid, const Guid* iid, void** object);
inline constexpr const char kDllGetClassObjectName[] = "DllGetClassObject";
// install != 0 registers, 0 unregisters; cmdLine (UTF-8, may be null) "user" in any case
// registers for the current user only.
using DllInstallFunc = HRESULT (*)(int32_t install, const char* cmdLine);
inline constexpr const char kDllInstallName[] = "DllInstall";

// What a server registers for one class.
struct ClassRegistration {
    Guid clsid;
    std::string description;
    std::string progId;           // version-independent, e.g. "Vendor.Class"
    std::string versionedProgId;  // e.g. "Vendor.Class.1"
    std::string serverPath;       // full name of the library (ServerModulePath)
    std::optional<Guid> appId;
    std::string appIdName;        // default value of AppID\{appid}; the description when empty
    std::string appIdModuleName;  // when set, AppID\<this> gets the value AppID = {appid}
    std::optional<Guid> typeLib;  // the type information lives in the server library
    std::string typeLibName;
    std::string typeLibVersion = "1.0";

    // A control: empty keys "Programmable" and "Control", ToolboxBitmap32
    // "<serverPath>, <toolboxBitmap>", MiscStatus "0" with the subkey "1" = miscStatus, and
    // Version = controlVersion.
    bool control = false;
    int toolboxBitmap = 0;
    uint32_t miscStatus = 0;
    std::string controlVersion = "1.0";

    // Under HKEY_CURRENT_USER "Software\Classes" instead of HKEY_CLASSES_ROOT.
    bool perUser = false;
};

// Writes, in this order: AppID\{appid} (and AppID\<appIdModuleName>); CLSID\{clsid}
// (InprocServer32, ProgID, VersionIndependentProgID, the control's entries, TypeLib) and
// both ProgIDs; TypeLib\{libid}. S_OK, SELFREG_E_CLASS when the class entries cannot be
// written, SELFREG_E_TYPELIB when the type library's cannot.
HRESULT RegisterServerClass(const ClassRegistration& registration);
// Removes what RegisterServerClass wrote: the class entries and the type library, then the
// AppID entries. Keys already gone are fine; other keys are left alone.
HRESULT UnregisterServerClass(const ClassRegistration& registration);

}  // namespace tav
