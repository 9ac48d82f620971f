#pragma once
// One resumable HTTP download. The bytes go into "<target>.download" at their final
// offsets; "<target>.info" (8208 bytes: total, range start, range end and bytes done as
// 32-bit little-endian numbers, then the URL in UTF-16LE) remembers the progress, so a
// later download of the same target continues with a Range request, even after the
// process was killed. Three threads share the work: a supervising main thread, a download
// thread that copies the answer into pieces of up to 64 KiB and a write thread that writes them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tav {
class HttpCancel;

// A 206 answer's Content-Range, "bytes <first>-<last>/<total>": first and total.
bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* total);

// The fields of a "<target>.info" record.
struct DownloadRecord {
    uint32_t total = 0, start = 0, end = 0, done = 0;
    std::string url;
};
// Reads a record's bytes; false unless they are exactly one record (8208 bytes).
bool ReadDownloadRecord(const unsigned char* data, size_t size, DownloadRecord* out);
}  // namespace tav

class CDownloadFileBase;

struct DownloadBuffer {
    static constexpr uint32_t kSize = 64 * 1024;
    char data[kSize];
    uint32_t length = kSize;
};

// The request part: one download thread and its request.
struct DownloadRange {
    std::atomic<uint32_t> start{0};
    std::atomic<uint32_t> end{0};  // inclusive; 0 while the total is unknown
    // 1 running, 2 stopped by request, 3 all bytes read, 4 error.
    std::atomic<int> state{0};
    std::thread thread;
    int retry = -1;  // 0 while a failed download thread waits for its retry time
};

class CDownloadFileBase {
public:
    enum State { kStopped = 0, kRunning = 1, kComplete = 2, kFailed = 3 };

    CDownloadFileBase();
    virtual ~CDownloadFileBase();
    CDownloadFileBase(const CDownloadFileBase&) = delete;
    CDownloadFileBase& operator=(const CDownloadFileBase&) = delete;

    // False with state 2 when the target exists (its leftover partial and record files
    // are deleted), with state 3 when the files cannot be opened.
    bool Start(const std::string& id, const std::string& target, const std::string& url, const std::string& header);
    // Ends the download and waits for all three threads.
    void Stop();

    int GetPercent() const;
    // Bytes per second, sampled at most every 6 seconds.
    uint32_t GetSpeed();
    int GetState() const { return m_state; }
    const std::string& Id() const { return m_strId; }
    uint32_t Total() const { return m_total; }
    uint32_t Done() const { return m_done; }

    // Limits in milliseconds (10 s); tests shorten them. A failed request is tried again
    // after retryWaitMs, the pause doubling with each failure in a row up to maxRetryWaitMs.
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 10000;
    int retryWaitMs = 3000;
    int maxRetryWaitMs = 30000;

private:
    enum Signal {
        kSigStop = 1, kSigConnected = 2, kSigFailed = 4, kSigWriterStop = 8, kSigDataReady = 16, kSigRangeStop = 32,
        kSigBufferFree = 64
    };
    // Buffers in flight at most (4 MiB): a reader faster than the disk waits for the writer
    // instead of growing the heap.
    static constexpr int kMaxBuffers = 64;
    // The writer is woken when this many buffers wait (256 KiB), and looks anyway this often.
    static constexpr size_t kWakeBuffers = 4;
    static constexpr int kWriterPollMs = 20;

    bool OpenFiles();
    void CloseFiles();
    void WriteResumeRecord();
    void StartDownloadThread();
    void StopThreads();

    void ThreadMainProcess();
    void ThreadDownloadFile();
    void ThreadWriteFile();
    // One request: false when it failed before the body began (the caller retries).
    bool DownloadOnce();
    // The pause before the next try, counting this failure.
    int NextRetryPauseMs();

    // Auto-reset signals (the range stop stays set until the next download thread).
    void Set(int signal);
    // The first of the signals that is set (and reset unless it is kSigRangeStop), or 0 at time-out.
    // The wanted signals are all of one thread's (see ConditionOf).
    int WaitAny(int wanted, int timeoutMs);
    // Each thread waits on a condition of its own, so a signal wakes only the thread it is for.
    std::condition_variable& ConditionOf(int signal);

    // Moves count buffers to the end of pieces, free ones first, with one lock; waits while
    // the pool is full and none is free. False on a range stop.
    bool TakeFreeBuffers(size_t count, std::list<DownloadBuffer*>* pieces);
    void FreeBuffers();

    std::string m_strId, m_strUrl, m_strHeader, m_strTarget, m_strPartial, m_strRecord;
    std::atomic<uint32_t> m_total{0};
    std::atomic<bool> m_bTotalKnown{false};
    std::atomic<uint32_t> m_done{0};
    std::atomic<int> m_state{kStopped};
    // Set when trying again cannot help: the file is not on the server, or the disk
    // did not take its bytes.
    std::atomic<bool> m_bFatal{false};
    std::atomic<int> m_failures{0};  // failed tries since bytes last arrived
    std::chrono::steady_clock::time_point m_retryAt;
    int m_partial = -1, m_record = -1;
    DownloadRange m_range;

    std::mutex m_signalLock;
    std::condition_variable m_mainChanged, m_readerChanged, m_writerChanged;
    int m_signals = 0;

    std::mutex m_cancelLock;
    std::shared_ptr<tav::HttpCancel> m_cancel;

    std::mutex m_freeLock, m_filledLock;
    std::list<DownloadBuffer*> m_free, m_filled;
    std::atomic<int> m_nBuffers{0};

    std::thread m_main, m_writer;
    std::time_t m_speedTime = 0;
    uint32_t m_speed = 0, m_speedBytes = 0;
};
