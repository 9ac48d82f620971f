#pragma once
// The updater: waits for the client to close, applies the downloaded update with a
// backup of every replaced file, puts the backup back when a file cannot be replaced,
// cleans up and starts the client again. A journal in the installation folder lets a
// run that was killed at any point be finished by the next one.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "updater/VelaCRC.h"

namespace tav::updater {

// Every wait of the updater goes through its clock, so tests need not sleep.
class Clock {
public:
    virtual ~Clock() = default;
    virtual void SleepMs(int ms) = 0;
};

class SystemClock final : public Clock {
public:
    void SleepMs(int ms) override;
};

// One OK button; returns when it is dismissed.
using MessageBoxFn = std::function<void(const std::string& text, const std::string& caption)>;

struct UpdaterHooks {
    Clock* clock = nullptr;
    MessageBoxFn messageBox;
    // Unset: tav::WindowExists.
    std::function<bool(const std::string& title)> windowExists;
    // Unset: tav::SpawnDetached without arguments or waiting.
    std::function<bool(const std::string& program)> startProgram;
};

// The whole program with its command line; returns the exit code.
int RunUpdater(int argc, char** argv, const UpdaterHooks& hooks);

// The file work of one run in the installation folder.
class CUpdater {
public:
    enum class Outcome {
        Nothing,        // no update to apply
        Applied,        // every file that passed its check is in place
        Restored,       // a file could not be replaced; the old installation is back
        RestoreFailed,  // the old installation could not be put back; backup and journal kept
    };

    CUpdater(std::string installFolder, Clock& clock, MessageBoxFn messageBox);
    ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Everything after the wait for the client: finishes or undoes a run that was
    // killed, applies the manifest when there is one, retires it and clears the
    // update and backup folders.
    Outcome Run();

    // The pieces, for tests. Paths are relative to the installation folder.
    bool LoadManifestIfPresent();
    // False when the update was stopped by a file that could not be replaced.
    bool ApplyUpdate();
    // True when every saved file went back and every file the update created is gone.
    bool RestoreBackup();
    // Empties "update" or "backup" below the installation folder, keeping the folder;
    // a symbolic link of that name is removed instead.
    void ClearDirectory(const std::string& name);

    const CVelaCRC& Manifest() const { return crc_; }

private:
    enum class Step { Ok, CopyFailed, BackupFailed };

    bool ApplyFolder(int src, const std::string& rel, int depth);
    bool ApplyFile(int src, const std::string& name, const std::string& rel);
    Step ReplaceFile(int srcFile, const std::string& rel, bool* saved);
    bool RestoreFolder(int src, const std::string& rel, int depth);
    bool RestoreFile(int src, const std::string& name, const std::string& rel);
    bool RemoveCreated();
    void RemoveLeftovers();
    void RemoveLeftoversBelow(int src, const std::string& rel, int depth);
    void Retire();
    bool FailUpdate();

    bool ReadJournal();
    bool CreateJournal();
    bool AppendJournal(const std::string& line);
    void RemoveJournal();

    // A folder below the installation folder, opened one component at a time without
    // following a symbolic link; missing ones are made when create is set (and, in the
    // installation tree, written to the journal first). -1 on failure.
    int OpenFolder(int root, const std::string& rel, bool create, bool journal);

    const std::string install_;
    Clock& clock_;
    MessageBoxFn messageBox_;
    int installFd_ = -1;
    int journalFd_ = -1;
    bool journalPresent_ = false;
    bool journalRestore_ = false;
    bool journalTorn_ = false;  // the journal ends in a line without its newline
    size_t journalWhole_ = 0;   // length of its whole lines
    std::vector<std::string> created_;    // "new" lines in order
    std::set<std::string> createdSet_;
    CVelaCRC crc_;
};

}  // namespace tav::updater
