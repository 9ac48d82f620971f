// The exports of the install probe: its class object, registration and unloading.
#include <strings.h>

#include <atomic>

#include "probe/TAVInstallProbe.h"

namespace {

// The one class object. Outstanding references count as module locks.
class CTAVInstallProbeFactory final : public tav::IClassFactory {
public:
    // The same static object serves as both IUnknown and IClassFactory, and each pointer handed
    // out counts one reference.
    tav::HRESULT QueryInterface(const tav::Guid& iid, void** object) override {
        if (!object) return tav::E_POINTER;
        if (iid == tav::IID_IUnknown || iid == tav::IID_IClassFactory) {
            *object = static_cast<tav::IClassFactory*>(this);
            AddRef();
            return tav::S_OK;
        }
        *object = nullptr;
        return tav::E_NOINTERFACE;
    }
    // Each reference also takes a module lock, so DllCanUnloadNow reports S_FALSE while a host
    // holds the factory.
    uint32_t AddRef() override {
        CInstallProbeModule::Instance().Lock();
        return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // The count is only bookkeeping: g_factory is static and is never deleted, while each release
    // gives back its module lock.
    uint32_t Release() override {
        uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        CInstallProbeModule::Instance().Unlock();
        return left;
    }
    tav::HRESULT CreateInstance(tav::IUnknown* outer, const tav::Guid& iid, void** object) override {
        if (!object) return tav::E_POINTER;
        *object = nullptr;
        if (outer) return tav::CLASS_E_NOAGGREGATION;
        // The new probe starts with one reference. A successful QueryInterface makes it two, and
        // the Release leaves the caller with one. On failure the Release brings the count to zero
        // and deletes the probe.
        auto* probe = new CTAVInstallProbe;
        tav::HRESULT hr = probe->QueryInterface(iid, object);
        probe->Release();
        return hr;
    }
    // Server locks are counted apart from references; the library stays until both kinds reach
    // zero.
    tav::HRESULT LockServer(bool lock) override {
        if (lock)
            CInstallProbeModule::Instance().Lock();
        else
            CInstallProbeModule::Instance().Unlock();
        return tav::S_OK;
    }

private:
    std::atomic<uint32_t> refs_{0};
};

CTAVInstallProbeFactory g_factory;

tav::ClassRegistration Registration(bool perUser);

tav::HRESULT Register(bool perUser) { return tav::RegisterServerClass(Registration(perUser)); }
tav::HRESULT Unregister(bool perUser) { return tav::UnregisterServerClass(Registration(perUser)); }

}  // namespace

TAV_COM_EXPORT tav::HRESULT DllCanUnloadNow() {
    // S_OK only when no factory reference, no live probe and no server lock is held.
    return CInstallProbeModule::Instance().HasLocks() ? tav::S_FALSE : tav::S_OK;
}

TAV_COM_EXPORT tav::HRESULT DllGetClassObject(const tav::Guid* clsid, const tav::Guid* iid, void** object) {
    if (!object) return tav::E_POINTER;
    *object = nullptr;
    if (!clsid || !iid) return tav::E_POINTER;
    if (!(*clsid == tav::CLSID_TAVInstallProbe)) return tav::CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(*iid, object);
}

TAV_COM_EXPORT tav::HRESULT DllRegisterServer() { return Register(false); }

TAV_COM_EXPORT tav::HRESULT DllUnregisterServer() { return Unregister(false); }

TAV_COM_EXPORT tav::HRESULT DllInstall(int32_t install, const char* cmdLine) {
    // Only "user", in any case, registers per user; a null or any other command line registers for
    // the machine.
    const bool perUser = cmdLine && strcasecmp(cmdLine, "user") == 0;
    if (!install) return Unregister(perUser);
    tav::HRESULT hr = Register(perUser);
    // A failed registration is undone so that no partial entries remain, and the first error is
    // the one returned.
    if (!tav::Succeeded(hr)) Unregister(perUser);
    return hr;
}

namespace {

tav::ClassRegistration Registration(bool perUser) {
    tav::ClassRegistration r;
    r.clsid = tav::CLSID_TAVInstallProbe;
    r.description = "TAVInstallProbe Class";
    r.progId = tav::kInstallProbeProgId;
    r.versionedProgId = tav::kInstallProbeVersionedProgId;
    // An address inside this library is passed; the tests expect the registered server path to be
    // this library's own file.
    r.serverPath = tav::ServerModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
    r.appId = tav::APPID_InstallProbe;
    r.appIdName = "InstallProbe";
    r.appIdModuleName = "InstallProbe.DLL";
    r.typeLib = tav::LIBID_InstallProbeLib;
    r.typeLibName = "InstallProbe 1.0 类型库";
    r.typeLibVersion = tav::kInstallProbeLibVersion;
    // These values end up in the Control, ToolboxBitmap32, MiscStatus and Version keys that the
    // tests list.
    r.control = true;
    r.toolboxBitmap = 102;
    r.miscStatus = 131473;
    r.controlVersion = "1.0";
    r.perUser = perUser;
    return r;
}

}  // namespace
