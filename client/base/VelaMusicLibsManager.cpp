/*
 * Loads engine libraries from the install folder, asks each for its function table and keeps the
 * loaded ones in a mutex-guarded list keyed by ids from a counter. A peer load first copies
 * TavPeer.dll to a new numbered file in p2p_temp and opens that copy. Paths are fixed once by the
 * constructor; with no install folder every load fails. Both unload paths take entries out of the
 * list under the lock and close the modules after releasing it.
 */
#include "client/base/VelaMusicLibsManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "client/base/VelaTavBaseLog.h"
#include "platform/Process.h"
#include "tav/VelaMusicLibs.h"

namespace fs = std::filesystem;

void DeleteFolderFiles(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    // Only direct entries are visited; an error while iterating ends the loop silently, leaving
    // the remaining files in place.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_directory(e)) continue;  // follows links: a link to a folder stays too
        fs::remove(it->path(), e);
    }
}

CVelaMusicLibsManager::CVelaMusicLibsManager() { InitPaths(); }

CVelaMusicLibsManager::~CVelaMusicLibsManager() {
    UnloadAll();
}

void CVelaMusicLibsManager::InitPaths() {
    const std::string install = tav::InstallFolder();
    if (install.empty()) return;
    baseFolder_ = install + "/";
    peerSource_ = baseFolder_ + tav::LocalFileName("TavPeer.dll");
    // Beside the libraries, not relative to whatever the current directory is.
    tempFolder_ = baseFolder_ + "p2p_temp";
    std::error_code ec;
    fs::create_directories(tempFolder_, ec);
    DeleteFolderFiles(tempFolder_);
}

std::optional<VelaMusicLibEntry> CVelaMusicLibsManager::LoadLib(VelaMusicLibType type) {
    Loaded loaded;
    loaded.entry.type = type;
    {
        std::lock_guard l(lock_);
        // The id is used up even when the load then fails, so ids can have gaps but are never
        // handed out twice.
        loaded.entry.id = counter_++;
    }
    // Never by bare name: that would search the system's library path.
    if (baseFolder_.empty()) return std::nullopt;

    bool opened = false;
    switch (type) {
    case kVelaLibTapServer:
    case kVelaLibSeed:
    case kVelaLibAudio: {
        const char* name = type == kVelaLibTapServer ? "TapServer.dll" : type == kVelaLibSeed ? "TavSeed.dll" : "VelaAudio.dll";
        loaded.entry.path = baseFolder_ + tav::LocalFileName(name);
        opened = loaded.module.Open(loaded.entry.path);
        if (!opened) {
            if (type == kVelaLibAudio)
                TavLog("[FUNCS]Load %s errorcode[%u]", loaded.entry.path.c_str(), static_cast<unsigned>(errno));
            else
                TavLog("[FUNCS]Load %s error", loaded.entry.path.c_str());
            TavLog("[FUNCS]%s", loaded.module.Error().c_str());
        }
        break;
    }
    case kVelaLibPeer: {
        char name[64];
        // The leading slash is needed because tempFolder_ has no final slash; the first load (id
        // 0) gives "/TavPeer01.dll".
        std::snprintf(name, sizeof name, "/TavPeer%02d.dll", loaded.entry.id + 1);
        loaded.entry.path = tempFolder_ + tav::LocalFileName(name);
        // A new file, never an overwrite in place: a library still mapped from an old file
        // of that name must keep its pages.
        std::error_code ec;
        fs::remove(loaded.entry.path, ec);
        // Copy errors are not checked here; a missing or failed copy shows up as Open failing
        // below.
        fs::copy_file(peerSource_, loaded.entry.path, fs::copy_options::overwrite_existing, ec);
        opened = loaded.module.Open(loaded.entry.path);
        TavLog("load peer file[%s]", loaded.entry.path.c_str());
        if (!opened) {
            TavLog("[FUNCS]Load %s error", loaded.entry.path.c_str());
            TavLog("[FUNCS]%s", loaded.module.Error().c_str());
            fs::remove(loaded.entry.path, ec);
        }
        break;
    }
    default:
        return std::nullopt;
    }
    if (!opened) return std::nullopt;

    auto func = loaded.module.Function<tav::VelaMusicLibsFunc>(tav::kVelaMusicLibsFuncName);
    // A missing export and a null table are handled alike.
    loaded.entry.table = func ? func() : nullptr;
    if (!loaded.entry.table) {
        // Not an engine library: closed again at once.
        Release(loaded);
        return std::nullopt;
    }
    // The copy for the caller is taken before the move into the list.
    VelaMusicLibEntry result = loaded.entry;
    std::lock_guard l(lock_);
    entries_.push_back(std::move(loaded));
    return result;
}

void CVelaMusicLibsManager::Release(Loaded& loaded) {
    loaded.module.Close();
    if (loaded.entry.type == kVelaLibPeer) {
        std::error_code ec;
        fs::remove(loaded.entry.path, ec);
    }
}

void CVelaMusicLibsManager::UnloadLib(int32_t id) {
    std::list<Loaded> taken;
    {
        std::lock_guard l(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->entry.id == id) {
                // Splicing unlinks the node under the lock, so the slow Close runs unlocked while
                // other loads and unloads proceed.
                taken.splice(taken.end(), entries_, it);
                break;
            }
        }
    }
    if (taken.empty()) return;
    Loaded& loaded = taken.front();
    if (loaded.entry.type == kVelaLibPeer) TavLog("Unload peer file[%s]", loaded.entry.path.c_str());
    Release(loaded);
}

void CVelaMusicLibsManager::UnloadAll() {
    std::list<Loaded> taken;
    {
        std::lock_guard l(lock_);
        taken.swap(entries_);
    }
    // Peer copies are not removed one by one here; the folder sweep after the closes deletes them.
    for (auto& loaded : taken) loaded.module.Close();
    DeleteFolderFiles(tempFolder_);
}

std::optional<VelaMusicLibEntry> CVelaMusicLibsManager::FirstAudio() const {
    std::lock_guard l(lock_);
    // The result is a copy of the entry, not a reference into the list.
    for (const auto& loaded : entries_)
        if (loaded.entry.type == kVelaLibAudio) return loaded.entry;
    return std::nullopt;
}

size_t CVelaMusicLibsManager::Count() const {
    std::lock_guard l(lock_);
    return entries_.size();
}
