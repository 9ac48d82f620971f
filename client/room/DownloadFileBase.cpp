/*
 * Downloads one file into "<target>.download" beside a resume record "<target>.info", and renames
 * it to the target once every byte is on disk. Start opens both files and launches a main thread,
 * which starts a writer thread and a range thread. The range thread makes HTTP requests for the
 * bytes the partial file still lacks, copies the body into pooled buffers and queues them on a
 * filled list. The writer drains that list with vectored writes at start + done and then updates
 * the done field of the record. Signals are bits in m_signals under one mutex, with three
 * condition variables chosen by bit.
 */
#include "client/room/DownloadFileBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/base/VelaTavBaseLog.h"
#include "common/ByteOrder.h"
#include "common/TextConv.h"
#include "platform/CrashReport.h"
#include "platform/Http.h"

namespace {

// The record file is exactly this long: four little-endian 32-bit fields (total, start, end, done)
// at offsets 0 to 15, then the URL area as UTF-16LE.
constexpr size_t kRecordSize = 8208;
constexpr size_t kUrlArea = 8192;

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace tav {

bool ParseContentRange(const std::string& text, uint64_t* first, uint64_t* total) {
    // Plain digits only: no sign, no spaces, no value past 64 bits, and a range that lies
    // inside the file (first <= last < total).
    const char* at = text.data();
    const char* end = at + text.size();
    // Requires a leading digit, so a sign or a blank is refused. When after is not zero, that
    // character must follow and is stepped over; with zero, the at != end test below makes sure
    // nothing follows.
    auto number = [&](uint64_t* out, char after) {
        if (at == end || *at < '0' || *at > '9') return false;
        auto [next, error] = std::from_chars(at, end, *out);
        if (error != std::errc() || (after && (next == end || *next != after))) return false;
        at = after ? next + 1 : next;
        return true;
    };
    constexpr std::string_view kUnit = "bytes ";
    if (text.compare(0, kUnit.size(), kUnit) != 0) return false;
    at += kUnit.size();
    uint64_t a = 0, b = 0, t = 0;
    if (!number(&a, '-') || !number(&b, '/') || !number(&t, 0) || at != end || a > b || b >= t) return false;
    *first = a;
    *total = t;
    return true;
}

// Any size but kRecordSize is refused. The URL runs up to the first 16-bit unit whose two bytes
// are both zero, or fills the whole area when there is none.
bool ReadDownloadRecord(const unsigned char* data, size_t size, DownloadRecord* out) {
    if (size != kRecordSize) return false;
    out->total = GetLe32(&data[0]);
    out->start = GetLe32(&data[4]);
    out->end = GetLe32(&data[8]);
    out->done = GetLe32(&data[12]);
    size_t units = 0;
    while (units < kUrlArea / 2 && (data[16 + 2 * units] || data[17 + 2 * units])) ++units;
    out->url = Utf16LeBytesToUtf8(std::string(reinterpret_cast<const char*>(&data[16]), units * 2));
    return true;
}

}  // namespace tav

CDownloadFileBase::CDownloadFileBase() = default;

// Stop joins the main thread, which has joined the range and writer threads, so buffers are freed
// only once no thread can touch them.
CDownloadFileBase::~CDownloadFileBase() {
    Stop();
    CloseFiles();
    FreeBuffers();
}

// Returns true only when a transfer thread was started. It returns false with state complete when
// the target already exists, and false with state failed when either file cannot be opened. An
// empty url leaves m_strUrl as OpenFiles set it, which is the recorded URL when the record was
// accepted.
bool CDownloadFileBase::Start(const std::string& id, const std::string& target, const std::string& url,
                              const std::string& header) {
    // A second Start on the same object ends any running transfer and closes its files first, so
    // threads and descriptors are never doubled.
    Stop();
    CloseFiles();
    m_state = kRunning;
    m_strTarget = target;
    m_strId = id;
    m_strHeader = header;
    m_strPartial = target + ".download";
    m_strRecord = target + ".info";
    if (FileExists(target)) {
        // Leftovers of an earlier run are of no use any more.
        unlink(m_strPartial.c_str());
        unlink(m_strRecord.c_str());
        m_state = kComplete;
        return false;
    }
    if (!OpenFiles()) {
        m_state = kFailed;
        return false;
    }
    // A given URL replaces the recorded one and is written to the record at once, so a later
    // resume uses it.
    if (!url.empty()) {
        m_strUrl = url;
        WriteResumeRecord();
    }
    {
        // Signals left from a previous run, including a sticky range stop, must not reach the new
        // threads.
        std::lock_guard lock(m_signalLock);
        m_signals = 0;
    }
    m_bFatal = false;
    m_failures = 0;
    // Retry -1 means no retry pause is pending in the main loop.
    m_range.retry = -1;
    m_main = std::thread([this] { ThreadMainProcess(); });
    return true;
}

void CDownloadFileBase::Stop() {
    if (!m_main.joinable()) return;
    Set(kSigStop);
    m_main.join();
}

// Returns 0 while the total is 0, so an empty or unsized file never divides by zero. Example: 300
// of 1200 bytes gives 25.
int CDownloadFileBase::GetPercent() const {
    uint64_t total = m_total, done = m_done;
    return total == 0 ? 0 : static_cast<int>(done * 100 / total);
}

// Recomputes only after at least 6 seconds, otherwise it returns the last value. Example: 600000
// new bytes over 6 s gives 100000 bytes per second.
uint32_t CDownloadFileBase::GetSpeed() {
    std::time_t now = std::time(nullptr);
    if (now - m_speedTime < 6) return m_speed;
    uint32_t done = m_done;
    m_speed = static_cast<uint32_t>((done - m_speedBytes) / static_cast<uint64_t>(now - m_speedTime));
    m_speedTime = now;
    m_speedBytes = done;
    return m_speed;
}

// The record's progress is taken only when it agrees with the partial file: the record is exactly
// kRecordSize, the partial file is exactly total bytes, done is not past total, start is 0 and end
// is total - 1. Otherwise progress starts from zero.
bool CDownloadFileBase::OpenFiles() {
    // Both are sized and written over: a link at either name would carry that outside the folder.
    m_partial = open(m_strPartial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_partial < 0) return false;
    m_record = open(m_strRecord.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_record < 0) {
        close(m_partial);
        m_partial = -1;
        return false;
    }
    m_total = 0;
    m_done = 0;
    m_range.start = m_range.end = 0;
    m_bTotalKnown = false;
    struct stat recordStat {}, partialStat {};
    fstat(m_record, &recordStat);
    fstat(m_partial, &partialStat);
    std::vector<unsigned char> bytes(kRecordSize);
    tav::DownloadRecord record;
    if (recordStat.st_size == static_cast<off_t>(kRecordSize) &&
        pread(m_record, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
        tav::ReadDownloadRecord(bytes.data(), bytes.size(), &record)) {
        const uint32_t total = record.total, start = record.start, end = record.end, done = record.done;
        m_strUrl = record.url;
        // Example: total 1000, partial file 1000 bytes, start 0, end 999 and done 400 resumes at
        // byte 400, while a 900-byte partial file discards the progress.
        if (partialStat.st_size != static_cast<off_t>(total) || done > total || start != 0 ||
            (total > 0 && end != total - 1)) {
            // The partial file is not what the record describes: neither can be trusted.
            TavLog("the partial file does not match its record, starting again");
            if (ftruncate(m_partial, 0) != 0) TavLog("cannot empty the partial file");
        } else {
            m_total = total;
            m_done = done;
            m_range.start = start;
            m_range.end = end;
            m_bTotalKnown = total > 0;
        }
    } else if (ftruncate(m_record, 0) != 0) {
        TavLog("cannot empty the record file");
    }
    // Rewrites the record with the accepted values (zeros after a mismatch) and sizes the partial
    // file to match.
    WriteResumeRecord();
    // The speed sample starts from the resumed count, so bytes already on disk do not count toward
    // speed.
    m_speedBytes = m_done;
    m_speedTime = std::time(nullptr);
    return true;
}

void CDownloadFileBase::CloseFiles() {
    if (m_partial >= 0) close(m_partial);
    if (m_record >= 0) close(m_record);
    m_partial = m_record = -1;
}

// The partial file is given its full length m_total here, not done, which is why OpenFiles
// compares its size with total.
void CDownloadFileBase::WriteResumeRecord() {
    if (m_record < 0) return;
    std::vector<unsigned char> record(kRecordSize, 0);
    tav::PutLe32(&record[0], m_total);
    tav::PutLe32(&record[4], m_range.start);
    tav::PutLe32(&record[8], m_range.end);
    tav::PutLe32(&record[12], m_done);
    std::string url = tav::Utf8ToUtf16LeBytes(m_strUrl);
    // The byte count is kept even and at most kUrlArea - 2, so a long URL is cut on a 16-bit unit
    // and the last unit stays zero as the end mark.
    std::memcpy(&record[16], url.data(), std::min(url.size(), kUrlArea - 2) & ~size_t{1});
    if (pwrite(m_record, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
        TavLog("cannot write the record file");
    if (m_partial >= 0 && ftruncate(m_partial, m_total) != 0) TavLog("cannot size the partial file");
}

// Stop, connected and failed wake the main thread; writer-stop and data-ready wake the writer; the
// other bits wake the range thread. WaitAny picks the variable from the wanted bits, so bits
// waited on together belong to one group.
std::condition_variable& CDownloadFileBase::ConditionOf(int signal) {
    if (signal & (kSigStop | kSigConnected | kSigFailed)) return m_mainChanged;
    if (signal & (kSigWriterStop | kSigDataReady)) return m_writerChanged;
    return m_readerChanged;
}

// The bit is set under the lock before the notify, so a waiter testing its predicate cannot miss
// it. A range stop also cancels the current HTTP request through the shared cancel object.
void CDownloadFileBase::Set(int signal) {
    {
        std::lock_guard lock(m_signalLock);
        m_signals |= signal;
    }
    ConditionOf(signal).notify_all();
    if (signal == kSigRangeStop) {
        std::lock_guard lock(m_cancelLock);
        if (m_cancel) m_cancel->Cancel();
    }
}

// Returns the lowest wanted bit that is set and clears it, or 0 on timeout; a negative timeout
// waits without limit. The range stop is never cleared here, so every later wait sees it until
// StartDownloadThread clears it.
int CDownloadFileBase::WaitAny(int wanted, int timeoutMs) {
    std::unique_lock lock(m_signalLock);
    auto ready = [&] { return (m_signals & wanted) != 0; };
    std::condition_variable& changed = ConditionOf(wanted);
    if (timeoutMs < 0) {
        changed.wait(lock, ready);
    } else if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return 0;
    }
    for (int bit = 1; bit <= kSigBufferFree; bit <<= 1) {
        if (wanted & m_signals & bit) {
            if (bit != kSigRangeStop) m_signals &= ~bit;
            return bit;
        }
    }
    return 0;
}

// Polls every 100 ms until a free buffer exists or fewer than kMaxBuffers are allocated. It then
// takes up to count buffers from the free list and allocates new ones for the rest. It returns
// false on a range stop.
bool CDownloadFileBase::TakeFreeBuffers(size_t count, std::list<DownloadBuffer*>* pieces) {
    for (;;) {
        {
            std::lock_guard lock(m_freeLock);
            if (!m_free.empty() || m_nBuffers < kMaxBuffers) {
                auto end = m_free.begin();
                for (; count > 0 && end != m_free.end(); --count) ++end;
                pieces->splice(pieces->end(), m_free, m_free.begin(), end);
                break;
            }
        }
        if (WaitAny(kSigBufferFree | kSigRangeStop, 100) == kSigRangeStop) return false;
    }
    // Every new buffer raises m_nBuffers and FreeBuffers lowers it; the main thread logs when it
    // does not return to zero.
    for (; count > 0; --count) {
        ++m_nBuffers;
        pieces->push_back(new DownloadBuffer);
    }
    return true;
}

// Deletes only buffers on the free and filled lists, so it runs after the range and writer threads
// have been joined.
void CDownloadFileBase::FreeBuffers() {
    {
        std::lock_guard lock(m_freeLock);
        for (DownloadBuffer* b : m_free) {
            delete b;
            --m_nBuffers;
        }
        m_free.clear();
    }
    std::lock_guard lock(m_filledLock);
    for (DownloadBuffer* b : m_filled) {
        delete b;
        --m_nBuffers;
    }
    m_filled.clear();
}

// A fresh cancel object keeps a cancel from the previous request from ending this one at once.
// State 1 marks a transfer in progress.
void CDownloadFileBase::StartDownloadThread() {
    {
        std::lock_guard lock(m_signalLock);
        m_signals &= ~kSigRangeStop;
    }
    {
        std::lock_guard lock(m_cancelLock);
        m_cancel = std::make_shared<tav::HttpCancel>();
    }
    m_range.state = 1;
    m_range.thread = std::thread([this] { ThreadDownloadFile(); });
}

// The range thread is joined first, so nothing more is queued once the writer is asked to stop. A
// second call only sets bits again, because both joins are skipped.
void CDownloadFileBase::StopThreads() {
    TavLog("stop all\n");
    Set(kSigRangeStop);
    TavLog("wait for process thread\n");
    if (m_range.thread.joinable()) m_range.thread.join();
    Set(kSigWriterStop);
    if (m_writer.joinable()) m_writer.join();
}

// Runs on m_main. It always stops the threads and closes the files before deciding whether to
// rename.
void CDownloadFileBase::ThreadMainProcess() {
    tav::CrashReportThreadScope crashScope;
    m_writer = std::thread([this] { ThreadWriteFile(); });
    StartDownloadThread();
    // Until a first head arrives, connection failures are retried inside the range thread. A
    // failed signal seen here ends the download as failed, with no retry.
    int signal = WaitAny(kSigStop | kSigConnected | kSigFailed, -1);
    if (signal == kSigStop) {
        StopThreads();
        m_state = kStopped;
    } else if (signal != kSigConnected) {
        StopThreads();
        m_state = kFailed;
    } else {
        // The writer sets complete and then signals connected, so each connected wakes the loop to
        // test m_state.
        while (m_state != kComplete) {
            signal = WaitAny(kSigStop | kSigConnected | kSigFailed, 1000);
            if (signal == kSigStop) {
                StopThreads();
                m_state = kStopped;
                TavLog("user stop,main thread break");
                break;
            }
            if (signal == kSigConnected) {
                if (m_state == kComplete) {
                    StopThreads();
                    TavLog("download complete,main thread break");
                    break;
                }
                continue;
            }
            // Reached on a failed signal or on a 1-second timeout. Fatal causes are a missing
            // file, a missing length, a size past 32 bits and a disk error.
            if (m_bFatal) {
                StopThreads();
                m_state = kFailed;
                break;
            }
            // Failed or a second without news: a broken transfer starts again after the
            // retry pause, from the bytes written.
            if (m_range.state == 4) {
                // A retry takes two wakes. The first joins the ended range thread and sets
                // m_retryAt from NextRetryPauseMs; a later wake at or past that time starts a new
                // range thread.
                if (m_range.retry == -1) {
                    TavLog("delete error download process");
                    if (m_range.thread.joinable()) m_range.thread.join();
                    m_range.retry = 0;
                    m_retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(NextRetryPauseMs());
                } else if (std::chrono::steady_clock::now() >= m_retryAt) {
                    TavLog("retry start download process");
                    m_range.retry = -1;
                    StartDownloadThread();
                }
            }
        }
    }
    StopThreads();
    CloseFiles();
    // A stopped or failed download keeps its partial file and record for a later resume; the
    // record is removed only after the rename succeeds.
    if (m_bTotalKnown && m_done == m_total) {
        if (rename(m_strPartial.c_str(), m_strTarget.c_str()) == 0) {
            unlink(m_strRecord.c_str());
        } else {
            TavLog("cannot move the download to [%s]", m_strTarget.c_str());
        }
    }
    TavLog("Mainthread,clear buffers");
    FreeBuffers();
    TavLog("Mainthread,exit");
    if (m_nBuffers != 0) TavLog("Mainthread,BUFFERS BROKEN");
    TavLog("ThreadMainProcess exit\n");
}

// Retries after a growing pause until DownloadOnce returns true, or until a range stop arrives
// during the pause.
void CDownloadFileBase::ThreadDownloadFile() {
    tav::CrashReportThreadScope crashScope;
    for (;;) {
        if (DownloadOnce()) break;
        if (WaitAny(kSigRangeStop, NextRetryPauseMs()) == kSigRangeStop) break;
    }
    TavLog("ThreadDownloadFile exit\n");
}

// Doubles retryWaitMs once per earlier failure, capped at maxRetryWaitMs, and treats both as at
// least 1. Example: 500 and 8000 give 500, 1000, 2000, 4000, 8000, 8000.
int CDownloadFileBase::NextRetryPauseMs() {
    int64_t pause = std::max(retryWaitMs, 1);
    for (int n = m_failures++; n > 0 && pause < maxRetryWaitMs; --n) pause *= 2;
    return static_cast<int>(std::min<int64_t>(pause, std::max(maxRetryWaitMs, 1)));
}

// Makes one request for the missing bytes. It returns true when the range thread should end: done
// (state 3), stopped (state 2), fatal, or a body that broke after the head (state 4, retried by
// the main thread). It returns false when no usable head arrived.
bool CDownloadFileBase::DownloadOnce() {
    // The next byte goes where the writer stands: let it catch up first.
    for (;;) {
        {
            std::lock_guard lock(m_filledLock);
            if (m_filled.empty()) break;
        }
        // Polls every 5 ms; a range stop during the wait ends the thread.
        if (WaitAny(kSigRangeStop, 5) == kSigRangeStop) return true;
    }
    // A zero timeout only tests the sticky stop bit.
    if (WaitAny(kSigRangeStop, 0) == kSigRangeStop) {
        TavLog("[internetOpen],user stop");
        m_range.state = 2;
        return true;
    }
    uint32_t start = m_range.start, end = m_range.end, done = m_done;
    bool resumed = m_bTotalKnown && m_total > 0;
    // Example: start 0, end 999 and done 1000 means every byte is on disk, so no request is made.
    if (resumed && uint64_t{done} >= uint64_t{end} - start + 1) {
        TavLog("[internetOpen],process done");
        m_range.state = 3;
        Set(kSigConnected);
        return true;
    }

    tav::HttpRequest request;
    request.url = m_strUrl;
    request.headers = {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"};
    size_t pos = 0;
    // Splits the extra header text at CR or LF and keeps each non-empty line that contains a
    // colon. The loop runs one step past the end, so a last line without a line end is kept.
    while (pos <= m_strHeader.size()) {
        size_t stop = m_strHeader.find_first_of("\r\n", pos);
        if (stop == std::string::npos) stop = m_strHeader.size();
        std::string line = m_strHeader.substr(pos, stop - pos);
        if (!line.empty() && line.find(':') != std::string::npos) request.headers.push_back(line);
        pos = stop + 1;
    }
    request.headers.push_back("Connection: Keep-Alive");
    // Example: start 0, end 999 and done 400 asks for "bytes=400-999"; a fresh start asks for
    // "bytes=0-" and learns the length from the answer.
    request.headers.push_back(resumed ? "Range: bytes=" + std::to_string(uint64_t{start} + done) + "-" +
                                            std::to_string(end)
                                      : std::string("Range: bytes=0-"));
    request.connectTimeoutMs = connectTimeoutMs;
    request.stallTimeoutMs = stallTimeoutMs;
    request.totalTimeoutMs = 0;
    request.followRedirects = true;
    // The local shared_ptr keeps this cancel object alive even if StartDownloadThread replaces
    // m_cancel.
    std::shared_ptr<tav::HttpCancel> cancel;
    {
        std::lock_guard lock(m_cancelLock);
        cancel = m_cancel;
    }
    request.cancel = cancel.get();

    bool headSeen = false, headOk = false;
    uint64_t remaining = 0;
    // Only 200 and 206 with a known length are accepted. A 404 or 410 is fatal; other statuses
    // leave headOk false, so the attempt is retried.
    request.onHead = [&](const tav::HttpHead& head) {
        headSeen = true;
        if (head.status != 200 && head.status != 206) {
            TavLog("[internetQuery],status error[%08X]", static_cast<unsigned>(head.status));
            if (head.status == 404 || head.status == 410) {
                // The server says the file is not there: asking again changes nothing.
                TavLog("[internetQuery],the file is not on the server, download failed");
                m_bFatal = true;
            }
            return false;
        }
        if (head.contentLength < 0) {
            // Without a length there is no record to keep and no end to reach, and the same
            // server answers the same way every time.
            TavLog("[internetQuery],query length error[%08X]", 0u);
            TavLog("[internetQuery],the answer has no length, download failed");
            m_bFatal = true;
            return false;
        }
        // A resume continues only after a 206 whose range starts at start + done and whose total
        // matches. A 200 rewrites from byte 0. Any other answer clears the progress and the
        // record, so the next attempt asks for the whole file.
        bool fresh = !resumed;
        if (resumed) {
            uint64_t first = 0, total = 0;
            if (head.status == 206 && tav::ParseContentRange(head.contentRange, &first, &total) &&
                first == uint64_t{start} + done && total == m_total) {
                // continues where the partial file ends
            } else if (head.status == 200) {
                // The whole file came instead of the range: it is written from its start.
                TavLog("[internetQuery],the whole file was sent, starting again");
                fresh = true;
            } else {
                TavLog("[internetQuery],the range sent does not match, starting again");
                m_total = 0;
                m_done = 0;
                m_range.start = m_range.end = 0;
                m_bTotalKnown = false;
                WriteResumeRecord();
                return false;
            }
        }
        if (fresh) {
            uint64_t length = static_cast<uint64_t>(head.contentLength);
            // The record holds sizes in 32 bits, so a larger file is fatal.
            if (length > UINT32_MAX) {
                TavLog("[internetQuery],file size %" PRIu64 " does not fit the record", length);
                m_bFatal = true;
                return false;
            }
            m_total = static_cast<uint32_t>(length);
            TavLog("[internetQuery],Init BlockSize,file size=%u", static_cast<unsigned>(length));
            m_range.start = 0;
            m_range.end = length > 0 ? static_cast<uint32_t>(length - 1) : 0;
            m_done = 0;
            m_bTotalKnown = true;
            WriteResumeRecord();
        }
        headOk = true;
        // Bytes still expected. Example: start 0, end 999 and done 400 give 600; a zero total
        // gives 0.
        remaining = m_total == 0 ? 0 : uint64_t{m_range.end} - m_done - m_range.start + 1;
        Set(kSigConnected);
        Set(kSigDataReady);  // an empty file is complete at once
        if (remaining == 0) {
            m_range.state = 3;
            return false;
        }
        return true;
    };
    // Copies the chunk into as many buffers as it needs, so a chunk of two and a half buffers
    // takes three. Bytes past remaining are dropped, and a range stop while waiting for buffers
    // returns false.
    request.onBody = [&](const char* data, size_t size) {
        std::list<DownloadBuffer*> pieces;
        uint64_t take = std::min<uint64_t>(size, remaining);
        if (!TakeFreeBuffers((take + DownloadBuffer::kSize - 1) / DownloadBuffer::kSize, &pieces)) return false;
        for (DownloadBuffer* buffer : pieces) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({size, DownloadBuffer::kSize, remaining}));
            std::memcpy(buffer->data, data, n);
            buffer->length = n;
            data += n;
            size -= n;
            remaining -= n;
        }
        if (!pieces.empty()) {
            // Progress resets the failure count, so the next retry pause starts small again.
            m_failures = 0;
            size_t filled;
            {
                std::lock_guard lock(m_filledLock);
                m_filled.splice(m_filled.end(), pieces);
                filled = m_filled.size();
            }
            // The writer is woken for a run of pieces, not for each: fewer, longer writes.
            // What is left waits at most its poll time.
            if (filled >= kWakeBuffers || remaining == 0) Set(kSigDataReady);
        }
        if (remaining == 0) {
            TavLog("[internetDownload],process download complete");
            m_range.state = 3;
            Set(kSigConnected);
            return false;
        }
        return true;
    };

    tav::HttpResponse response = tav::HttpExecute(request);
    if (!response.finalUrl.empty() && response.finalUrl != m_strUrl)
        TavLog("OnRedirect:%s", response.finalUrl.c_str());
    // A finished transfer wins over a cancel or error that came after its last byte.
    if (m_range.state == 3) {
        TavLog("internet Download Exit");
        return true;
    }
    if (cancel->IsCancelled()) {
        TavLog(headOk ? "[internetDownload],user stop" : "[internetOpen],user stop");
        m_range.state = 2;
        return true;
    }
    if (m_bFatal) {
        m_range.state = 4;
        Set(kSigFailed);
        return true;
    }
    // No usable head: the false result makes ThreadDownloadFile retry after its pause, and the
    // main thread is not told.
    if (!headOk) {
        if (response.result == tav::HttpResult::TimedOut) {
            TavLog("[internetOpen],time out");
        } else if (!headSeen) {
            TavLog("[internetOpen],OpenUrl failed[%u]", static_cast<unsigned>(response.result));
        }
        TavLog(headSeen ? "internetQuery failed" : "internet open failed");
        return false;
    }
    // The body ended before its last byte: a read error, retried from the bytes written.
    if (response.result == tav::HttpResult::TimedOut) {
        TavLog("[internetOpen],time out");
    } else {
        TavLog("[internetDownload],request error");
    }
    m_range.state = 4;
    Set(kSigFailed);
    TavLog("internet Download Exit");
    return true;
}

// Ends with state complete when the total is known and done reaches it, or returns on writer stop
// without setting it. Used buffers go back to the free list at full length, and buffer-free wakes
// a range thread waiting for them.
void CDownloadFileBase::ThreadWriteFile() {
    tav::CrashReportThreadScope crashScope;
    std::vector<iovec> parts;
    bool failed = false;
    for (;;) {
        // After a failed write the loop never completes; it only returns buffers until it is
        // stopped.
        if (!failed && m_bTotalKnown && m_total == m_done) break;
        // Every filled buffer at once, written with one call in file order.
        std::list<DownloadBuffer*> batch;
        {
            std::lock_guard lock(m_filledLock);
            batch.splice(batch.end(), m_filled);
        }
        // After a failed write the rest is dropped: it has no place on disk.
        for (auto it = batch.begin(); !failed && it != batch.end();) {
            parts.clear();
            size_t bytes = 0;
            // More than 256 buffers are written in several calls, each at the offset the previous
            // one reached.
            for (; it != batch.end() && parts.size() < 256; ++it) {
                parts.push_back({(*it)->data, (*it)->length});
                bytes += (*it)->length;
            }
            uint32_t done = m_done;
            // The data first, then the record: a killed process resumes from what is on disk.
            ssize_t written = pwritev(m_partial, parts.data(), static_cast<int>(parts.size()),
                                      off_t{m_range.start} + done);
            if (written != static_cast<ssize_t>(bytes)) {
                TavLog("cannot write the partial file: %s",
                       written < 0 ? std::strerror(errno) : "only part of the bytes was written");
                failed = true;
            }
            // Only bytes that reached the file count, so the record never claims more.
            done += written > 0 ? static_cast<uint32_t>(written) : 0;
            m_done = done;
            unsigned char le[4];
            tav::PutLe32(le, done);
            if (pwrite(m_record, le, 4, 12) != 4) {
                TavLog("cannot write the record file");
                failed = true;
            }
            if (failed) {
                TavLog("the disk does not take the download, download failed");
                m_bFatal = true;
                Set(kSigFailed);
            }
        }
        if (!batch.empty()) {
            {
                std::lock_guard lock(m_freeLock);
                for (DownloadBuffer* b : batch) b->length = DownloadBuffer::kSize;
                m_free.splice(m_free.end(), batch);
            }
            Set(kSigBufferFree);
            continue;
        }
        // The poll time also picks up pieces that were queued without a data-ready signal.
        if (WaitAny(kSigWriterStop | kSigDataReady, kWriterPollMs) == kSigWriterStop) {
            TavLog("ThreadWriteFile exit\n");
            return;
        }
    }
    // Completion is reported through connected, and the main loop then reads m_state.
    m_state = kComplete;
    Set(kSigConnected);
    TavLog("ThreadWriteFile exit\n");
}
