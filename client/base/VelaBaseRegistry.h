#pragma once
// What the client records at every start: where it is installed and which version it is
// (HKEY_LOCAL_MACHINE "SOFTWARE\<vendor>\<product>"), the "q507" URL protocol (in
// HKEY_CLASSES_ROOT and, so that the desktop really starts the client for a link, as the
// desktop's x-scheme-handler), and the registration of the install probe.
// No failure here stops the client or is shown to the user.
#include <string>
#include <string_view>

#include "platform/Registry.h"

class CVelaBaseRegistry {
public:
    CVelaBaseRegistry();
    virtual ~CVelaBaseRegistry() = default;

    // Program path, folder and file name, and the version texts "%d.%d.%d build %d" of the
    // program's version record (of the file given instead, for tests); without a record
    // the texts stay empty. True in every case.
    bool ReadModuleInfo(const std::string& versionFile = {});
    bool SetVendor(std::string_view vendor);
    bool SetProduct(std::string_view product);

    // Creates the key path under HKEY_LOCAL_MACHINE and writes one string value.
    bool WriteValue(std::string_view name, std::string_view data);
    // AppPath, AppName, File Version, Product Version; failures are ignored. True.
    bool WriteAppValues();
    // True when every key and value of the protocol was written and the desktop handler
    // registered.
    bool RegisterProtocol();
    // True when the probe library exists and regsvr32 was started for it.
    bool RegisterProbe();

    // The start-up sequence: module info, vendor "TA.V", product "Q507", the application
    // values, then the probe only when the protocol registration succeeded.
    // Returns whether the protocol registration succeeded.
    bool RegisterAtStartup();

    const std::string& ProgramPath() const { return programPath_; }
    const std::string& ProgramFolder() const { return programFolder_; }
    const std::string& ProgramFileName() const { return programFileName_; }
    const std::string& FileVersionText() const { return fileVersion_; }
    const std::string& ProductVersionText() const { return productVersion_; }
    const std::string& KeyPath() const { return keyPath_; }
    // Error code (errno value) of the last failing step, or 0.
    int LastError() const { return lastError_; }

    // The desktop file's id and its full name under $XDG_DATA_HOME/applications.
    static constexpr const char kDesktopFileId[] = "tavmusic-q507.desktop";
    static std::string DesktopFilePath();

private:
    void BuildKeyPath();
    bool WriteProtocolKeys();
    bool RegisterDesktopHandler();

    std::string vendor_;
    std::string product_;
    std::string programPath_;
    std::string programFolder_;
    std::string programFileName_;
    std::string fileVersion_;
    std::string productVersion_;
    int lastError_ = 0;
    std::string keyPath_;
};

// Reads the value "CurrentVersion" of one open key.
class CReg {
public:
    // 0 or an error code.
    int Open(tav::RegistryHive hive, std::string_view path) { return key_.Open(hive, path); }
    bool IsOpen() const { return key_.IsOpen(); }
    // True with the text; false (text unchanged) when the value is missing, not a string, or
    // longer than 99 characters.
    bool ReadCurrentVersion(std::string* text) const;

private:
    tav::RegistryKey key_;
};
