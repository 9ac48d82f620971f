#pragma once
// The install probe (InstallProbe.so): one control class that tells a host whether the
// client is installed and which file and product version its program has.
//
// Hosts load the library named by the InprocServer32 entry of its class, call
// DllGetClassObject(&CLSID_TAVInstallProbe, &IID_IClassFactory, ...) and create the
// control through the class factory.
#include <cstdint>

#include "platform/Com.h"

namespace tav {

inline constexpr Guid CLSID_TAVInstallProbe{
    0xABF1FE58, 0x4E4A, 0x4EE2, {0xB7, 0xA1, 0xD8, 0x6F, 0xC6, 0x2C, 0x7B, 0x50}};
inline constexpr Guid LIBID_InstallProbeLib{
    0xE5D6227E, 0x0FA0, 0x4E7E, {0xB1, 0xB6, 0xEC, 0x9C, 0x73, 0x11, 0x0E, 0x88}};
inline constexpr Guid APPID_InstallProbe{
    0xD8B724B4, 0x87CF, 0x4982, {0xBC, 0x7C, 0x08, 0x9A, 0x9A, 0x87, 0xF5, 0x7D}};
inline constexpr Guid IID_ITAVInstallProbe{
    0xD9419557, 0x59BD, 0x45AA, {0x92, 0x21, 0x75, 0xB4, 0x90, 0x4D, 0xD8, 0x5D}};
// The page-side interface; the library does not implement it (no HTML host here).
inline constexpr Guid IID_ITAVInstallProbeUI{
    0x728CD916, 0x482C, 0x4E1C, {0xBC, 0x2E, 0x73, 0x91, 0x81, 0x8A, 0x48, 0x0D}};

inline constexpr const char kInstallProbeProgId[] = "InstallProbe.TAVInstallProbe";
inline constexpr const char kInstallProbeVersionedProgId[] = "InstallProbe.TAVInstallProbe.1";
inline constexpr const char kInstallProbeLibVersion[] = "1.0";

// Dispatch ids of the members, as the type library numbers them.
inline constexpr int32_t DISPID_InstallProbe_Enabled = -514;
inline constexpr int32_t DISPID_InstallProbe_CheckLocalInstalledInfo = 0x60020002;
inline constexpr int32_t DISPID_InstallProbeUI_OnClick = 0x60020000;

class ITAVInstallProbe : public IUnknown {
public:
    // A stored flag, true when the control is made.
    virtual HRESULT get_Enabled(bool* enabled) = 0;
    virtual HRESULT put_Enabled(bool enabled) = 0;

    // The answer about the installed client, UTF-8: the "fileInfo" text with the program's
    // name and versions, "get info error", or empty when the client's folder is recorded
    // empty. *length is the answer's size including its terminating NUL; the answer and
    // the NUL are copied only when capacity >= *length (else buffer[0] = NUL when
    // capacity > 0), so a caller with too small a buffer calls again with a bigger one.
    // S_OK; E_POINTER only when length is null, or buffer is null with a capacity.
    virtual HRESULT CheckLocalInstalledInfo(char* buffer, uint32_t capacity, uint32_t* length) = 0;

protected:
    ~ITAVInstallProbe() = default;
};

}  // namespace tav
