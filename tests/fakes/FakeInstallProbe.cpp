// A component server standing in for the install probe: registers one class.
#include "platform/Com.h"

namespace {
// Fills in one class registration; the three GUID literals are fixed and must parse, since
// ParseGuid's result is dereferenced directly.
tav::ClassRegistration Registration() {
    tav::ClassRegistration r;
    r.clsid = *tav::ParseGuid("{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F10}");
    r.description = "Fake install probe";
    r.progId = "TavFake.InstallProbe";
    r.versionedProgId = "TavFake.InstallProbe.1";
    // The address of this function locates the module that contains it.
    r.serverPath = tav::ServerModulePath(reinterpret_cast<const void*>(&Registration));
    r.appId = *tav::ParseGuid("{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F11}");
    r.typeLib = *tav::ParseGuid("{3F2A7C51-9B0E-4D6A-8E21-5C7D0B9A4F12}");
    r.typeLibName = "TavFakeProbeLib";
    return r;
}
}  // namespace

TAV_COM_EXPORT tav::HRESULT DllRegisterServer() { return tav::RegisterServerClass(Registration()); }
