#pragma once
// The install probe's module object and its control.
#include <atomic>
#include <string>

#include "tav/InstallProbe.h"

// Counts the live objects and server locks of the library: it may be unloaded when none is
// held. Class objects count while referenced, so a host that still holds one keeps the code.
class CInstallProbeModule {
public:
    static CInstallProbeModule& Instance();
    void Lock() { locks_.fetch_add(1, std::memory_order_relaxed); }
    void Unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
    bool HasLocks() const { return locks_.load(std::memory_order_acquire) != 0; }

private:
    std::atomic<long> locks_{0};
};

class CTAVInstallProbe final : public tav::ITAVInstallProbe {
public:
    CTAVInstallProbe();
    CTAVInstallProbe(const CTAVInstallProbe&) = delete;
    CTAVInstallProbe& operator=(const CTAVInstallProbe&) = delete;

    tav::HRESULT QueryInterface(const tav::Guid& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    tav::HRESULT get_Enabled(bool* enabled) override;
    tav::HRESULT put_Enabled(bool enabled) override;
    tav::HRESULT CheckLocalInstalledInfo(char* buffer, uint32_t capacity, uint32_t* length) override;

    // The installation folder, empty, or an error text (see ErrorText).
    static std::string GetAppPath(bool* isError);
    static void SetAutoUpdate(const std::string& folder);
    static std::string GetVersionInfoXml(const std::string& folder);
    // The answer CheckLocalInstalledInfo copies out.
    static std::string Answer();

private:
    ~CTAVInstallProbe();

    std::atomic<uint32_t> refs_{1};
    std::atomic<bool> enabled_{true};
};
