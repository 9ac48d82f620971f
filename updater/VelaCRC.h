#pragma once
// The update manifest "q507.tmp" as a lookup table from a file's path in the update
// folder to its CRC-32 text. No path is ever built from the manifest's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tav::updater {

class CVelaCRC {
public:
    // Reads the manifest "name" of folder dirFd. A file that cannot be read or parsed
    // leaves nothing to match (the reason is on standard error). Always true.
    bool LoadManifest(int dirFd, const std::string& name);
    // The same from bytes in memory.
    void LoadManifestBuffer(const void* data, size_t size);

    // The CRC text of the first entry whose path equals path, ignoring ASCII case.
    // Paths use '\' between folders, as the manifest does.
    std::optional<std::string> FindManifestCrc(const std::string& path) const;

    // True when the open file's CRC-32 matches the manifest entry of relPath ('/'
    // between folders). Both texts are compared upper-cased: the file's as "%x".
    bool CheckFileCrc(int fd, const std::string& relPath) const;
    // Opens name in dirFd (never through a symlink) and checks it as above.
    bool CheckFileCrc(int dirFd, const std::string& name, const std::string& relPath) const;

    // "%x" of the CRC-32 of an open file from its start, read in 4096-byte blocks.
    static bool FileCrcText(int fd, std::string* text);

    size_t EntryCount() const { return entries_.size(); }

private:
    struct Entry {
        std::string upperPath;
        std::string crc;
    };
    std::vector<Entry> entries_;
};

}  // namespace tav::updater
