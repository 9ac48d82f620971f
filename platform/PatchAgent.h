#pragma once
// The update download agent. The update service is a folder served over HTTP holding
// the current client files and an index "update.lst": one line per file,
// "<name>\t<size>\t<crc-32 in hex>", names relative with "/" between folders
// ("#" lines and blank lines are ignored). A check compares the index with the
// installed files; a download fetches the differing ones into "update/" under the
// installation folder, checks their size and CRC-32, and writes the manifest
// "q507.tmp" that the updater applies.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tav {

class HttpCancel;

// Both callbacks run on the agent's download thread.
using PatchCallback = int32_t (*)(int32_t);

class PatchAgent {
public:
    // Check results.
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kNotConfigured = -1;
    static constexpr int32_t kFetchFailed = -2;   // the index could not be fetched
    static constexpr int32_t kBadIndex = -3;      // malformed, or a name that leaves "update/"

    struct Entry {
        std::string name;  // "sub/file"
        uint64_t size = 0;
        uint32_t crc = 0;
    };

    explicit PatchAgent(std::string installFolder);
    ~PatchAgent();
    PatchAgent(const PatchAgent&) = delete;
    PatchAgent& operator=(const PatchAgent&) = delete;

    // baseUrl is the service folder, "http://host/path/" (a missing final "/" is added).
    void setConfig(const std::string& baseUrl, PatchCallback finished, PatchCallback progress);
    // count: files to download (above 0: an update is available); bytes: their total
    // size (capped at INT32_MAX); megabytes: the same in MiB. Returns kOk or a negative
    // error; the out-values are 0 on error.
    int32_t checkUpdateFile(int32_t* count, int32_t* bytes, float* megabytes);
    // Downloads what the last check found, in the background: progress gets the
    // percentage after each file, finished runs once with 1 for success and 0 for
    // failure (not when stopped). False when there is nothing to download or a
    // download already runs.
    bool startdownload();
    // Cancels a check or download in progress and waits for the download thread.
    void Stop();

    // One index line into an entry; false for a malformed line or a name that would
    // leave the update folder.
    static bool ParseIndexLine(const std::string& line, Entry* entry);
    // "%x" of the CRC-32 of a file; false when it cannot be read.
    static bool FileCrc(const std::string& path, uint32_t* crc, uint64_t* size);

private:
    void Download(std::vector<Entry> entries, std::string baseUrl, PatchCallback finished, PatchCallback progress);
    bool WriteManifest(const std::vector<Entry>& entries);
    // A fresh cancel token for the next request, or null once stopped.
    std::shared_ptr<HttpCancel> NewCancel();

    const std::string installFolder_;
    std::mutex mutex_;
    std::string baseUrl_;
    PatchCallback finished_ = nullptr;
    PatchCallback progress_ = nullptr;
    std::vector<Entry> pending_;
    std::shared_ptr<HttpCancel> cancel_;
    std::thread download_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> running_{false};
};

}  // namespace tav
