#pragma once
// The loader of the engine libraries (feed server, seed client, peer, audio engine).
// Each library is loaded from the installation folder by its fixed name and asked for its
// function table through VelaMusicLibsFunc. Every load of the peer loads its own numbered
// copy from "p2p_temp", so each channel has its own library state; the copy is deleted
// when it is unloaded, and "p2p_temp" is emptied when the loader is made and destroyed.
//
// Entries are named by their id: an id is never reused by a loader, so unloading by id
// can never hit another library.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Module.h"

enum VelaMusicLibType : int32_t {
    kVelaLibTapServer = 0,
    kVelaLibSeed = 1,
    kVelaLibPeer = 2,
    kVelaLibAudio = 3,
};

// One loaded library. The table is static data inside the library: valid from the load
// until the entry is unloaded, and never freed by the client.
struct VelaMusicLibEntry {
    VelaMusicLibType type = kVelaLibTapServer;
    std::string path;  // the file that was loaded
    int32_t id = -1;
    void* table = nullptr;

    template <class Table>
    Table* TableAs() const {
        return static_cast<Table*>(table);
    }
};

class CVelaMusicLibsManager {
public:
    CVelaMusicLibsManager();
    ~CVelaMusicLibsManager();
    CVelaMusicLibsManager(const CVelaMusicLibsManager&) = delete;
    CVelaMusicLibsManager& operator=(const CVelaMusicLibsManager&) = delete;

    // Loads one library; nothing when it cannot be loaded or lacks the export.
    std::optional<VelaMusicLibEntry> LoadLib(VelaMusicLibType type);
    // Unloads the entry with this id; an unknown id is ignored. The caller must have
    // stopped every thread of the library first.
    void UnloadLib(int32_t id);
    // Unloads every entry, then empties the temp folder.
    void UnloadAll();
    // The first audio engine of this loader.
    std::optional<VelaMusicLibEntry> FirstAudio() const;

    const std::string& BaseFolder() const { return baseFolder_; }
    const std::string& TempFolder() const { return tempFolder_; }
    const std::string& PeerSource() const { return peerSource_; }
    size_t Count() const;

private:
    struct Loaded {
        VelaMusicLibEntry entry;
        tav::Module module;
    };

    void InitPaths();
    static void Release(Loaded& loaded);

    int32_t counter_ = 0;
    mutable std::mutex lock_;
    std::list<Loaded> entries_;
    std::string baseFolder_;  // with a final slash
    std::string tempFolder_;
    std::string peerSource_;
};

// Deletes every file directly in the folder; sub-folders stay, as do files that cannot be
// deleted.
void DeleteFolderFiles(const std::string& folder);
