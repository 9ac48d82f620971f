/*
 * Implements the control that the class factory creates. Each probe counts its own references and
 * holds a module lock from construction to deletion. CheckLocalInstalledInfo rebuilds its answer
 * through Answer on every call. Answer takes the client folder from the registry, first the
 * recorded AppPath and then the q507 protocol's open command. It then sets [Client] AutoUpdate=1
 * in that folder's TavMusic.ini and returns the program's file and product versions as an indented
 * text. A folder that cannot be found, or a version that cannot be read, gives "get info error";
 * an empty recorded folder gives an empty answer.
 */
#include "probe/TAVInstallProbe.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>

#include "common/Profile.h"
#include "platform/FileVersionInfo.h"
#include "platform/Module.h"
#include "platform/Registry.h"

namespace {

constexpr const char kGetInfoError[] = "get info error";

// The buffer holds the longest result, "open reg error[-2147483648]" plus its terminator, which is
// 28 bytes.
std::string RegistryError(int rc) {
    char text[40];
    std::snprintf(text, sizeof text, "open reg error[%d]", rc);
    return text;
}

// The folder of the program the URL protocol's command starts: "\"<folder>/TavMusic\" \"%1\"".
// The path keeps its case (the file system tells case apart) and needs no ".exe".
std::string FolderOfCommand(const std::string& command, bool* isError) {
    *isError = true;
    std::string path;
    // A quoted command gives the text up to the next quote, or to the end if none closes it. An
    // unquoted command gives the text up to the first blank, or all of it. For
    // "\"/opt/tav/TavMusic\" \"%1\"" the path is "/opt/tav/TavMusic" and the folder is "/opt/tav".
    if (!command.empty() && command[0] == '"') {
        size_t end = command.find('"', 1);
        path = command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    } else {
        path = command.substr(0, command.find(' '));
    }
    // "\"\" \"%1\"" gives an empty path and ends here, still marked as an error.
    if (path.empty()) return "can't find exe";
    size_t slash = path.find_last_of("/\\");
    // No separator ("TavMusic %1") or a separator only at the start ("/TavMusic") leaves no folder
    // to use, so both are errors.
    if (slash == std::string::npos || slash == 0) return "cant find \\";
    *isError = false;
    return path.substr(0, slash);
}

// The member pointer picks FileVersion or ProductVersion, and parts 0..3 are printed in that
// order. Four 16-bit parts take at most 23 characters, which fits in 32.
std::string VersionText(const CFileVersionInfo& info, uint16_t (CFileVersionInfo::*part)(int) const) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", (info.*part)(0), (info.*part)(1), (info.*part)(2), (info.*part)(3));
    return text;
}

}  // namespace

CInstallProbeModule& CInstallProbeModule::Instance() {
    // Created on first use. The factory's AddRef and LockServer, and every probe's constructor and
    // destructor, all count on this one object.
    static CInstallProbeModule module;
    return module;
}

// The lock lives exactly as long as the probe, so DllCanUnloadNow answers S_FALSE while any
// control is alive.
CTAVInstallProbe::CTAVInstallProbe() { CInstallProbeModule::Instance().Lock(); }
CTAVInstallProbe::~CTAVInstallProbe() { CInstallProbeModule::Instance().Unlock(); }

tav::HRESULT CTAVInstallProbe::QueryInterface(const tav::Guid& iid, void** object) {
    if (!object) return tav::E_POINTER;
    if (iid == tav::IID_IUnknown || iid == tav::IID_ITAVInstallProbe) {
        *object = static_cast<tav::ITAVInstallProbe*>(this);
        AddRef();
        return tav::S_OK;
    }
    *object = nullptr;
    return tav::E_NOINTERFACE;
}

uint32_t CTAVInstallProbe::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The object deletes itself at zero. The destructor is private, so Release is the only way to
// destroy a probe.
uint32_t CTAVInstallProbe::Release() {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// The flag starts true and is only stored and read back; nothing else here consults it.
tav::HRESULT CTAVInstallProbe::get_Enabled(bool* enabled) {
    if (!enabled) return tav::E_POINTER;
    *enabled = enabled_.load();
    return tav::S_OK;
}

tav::HRESULT CTAVInstallProbe::put_Enabled(bool enabled) {
    enabled_.store(enabled);
    return tav::S_OK;
}

// A readable AppPath is returned even when it is empty, and then the command key is not consulted.
std::string CTAVInstallProbe::GetAppPath(bool* isError) {
    *isError = false;
    tav::RegistryKey key;
    std::string value;
    // The client writes its folder here at every start.
    if (key.Open(tav::RegistryHive::LocalMachine, "SOFTWARE\\TA.V\\Q507") == 0 && key.GetString("AppPath", &value) == 0)
        return value;
    // The command is the key's default (unnamed) value. A failure to open the key or to read the
    // value yields "open reg error[<code>]".
    int rc = key.Open(tav::RegistryHive::ClassesRoot, "q507\\shell\\open\\command");
    if (rc == 0) rc = key.GetString("", &value);
    if (rc != 0) {
        *isError = true;
        return RegistryError(rc);
    }
    // FolderOfCommand sets isError itself, so the flag cleared above only stands when a folder is
    // found.
    return FolderOfCommand(value, isError);
}

void CTAVInstallProbe::SetAutoUpdate(const std::string& folder) {
    // A failed write is not the page's concern: the answer is about the version.
    tav::ProfileWriteString("Client", "AutoUpdate", "1", folder + "/TavMusic.ini");
}

std::string CTAVInstallProbe::GetVersionInfoXml(const std::string& folder) {
    CFileVersionInfo info;
    // A missing program, or one whose version cannot be read, gives the error text with nothing
    // else written.
    if (!info.Create(folder + "/" + tav::LocalFileName("TavMusic.exe"))) return kGetInfoError;
    // Pages match this text as it is, names with blanks included, so it is not well-formed
    // XML and must not become so.
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("fileInfo");
    root.append_child("name").text().set("TavMusic.exe");
    root.append_child("file Version").text().set(VersionText(info, &CFileVersionInfo::FileVersion).c_str());
    root.append_child("product Version").text().set(VersionText(info, &CFileVersionInfo::ProductVersion).c_str());
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

std::string CTAVInstallProbe::Answer() {
    bool isError = false;
    const std::string folder = GetAppPath(&isError);
    // An empty folder gives an empty answer and writes no settings file.
    if (folder.empty()) return {};
    // An error text is no folder: writing "<error text>/TavMusic.ini" would leave a stray
    // file in the host's current folder.
    if (isError) return kGetInfoError;
    // The settings are written before the version is read, so AutoUpdate=1 is set even when the
    // version lookup then fails.
    SetAutoUpdate(folder);
    return GetVersionInfoXml(folder);
}

tav::HRESULT CTAVInstallProbe::CheckLocalInstalledInfo(char* buffer, uint32_t capacity, uint32_t* length) {
    // A null buffer is allowed only with capacity 0. That is the size query: the call then just
    // reports the length.
    if (!length || (!buffer && capacity > 0)) return tav::E_POINTER;
    const std::string answer = Answer();
    *length = static_cast<uint32_t>(answer.size() + 1);
    if (capacity >= *length)
        std::memcpy(buffer, answer.c_str(), answer.size() + 1);
    else if (capacity > 0)
        buffer[0] = '\0';
    return tav::S_OK;
}
