#pragma once
// The client log: one UTF-16LE file per run under "log/", numbered time-stamped lines
// "[time][TavMusicVelaApp][n][text]\r\n", flushed per line, optionally mirrored to
// standard output as UTF-8.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CVelaTavBaseLog {
public:
    // The first object constructed becomes the process-wide log.
    CVelaTavBaseLog();
    virtual ~CVelaTavBaseLog();
    CVelaTavBaseLog(const CVelaTavBaseLog&) = delete;
    CVelaTavBaseLog& operator=(const CVelaTavBaseLog&) = delete;

    // Opens "log/TAV<time>.log" under the current directory. True also when already open.
    bool InitLog(bool console);
    // printf-style formatting checked by the compiler; texts are UTF-8.
    // Returns the length of the written line in UTF-16 units, or -1 when the log is not open.
    int WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes a text as it is, never as a format.
    int WriteText(std::string_view text);

    // A text (an authentication key, a password) that must never reach the log:
    // every occurrence in a line is written as "***". The AuthID value of a room link
    // is always written so, the name in any case and the link percent-encoded or in markup.
    void AddSecret(std::string secret);

    static std::string MakeLogFileName();
    std::string FileName() const;
    bool IsOpen() const { return opened_.load(); }

    static CVelaTavBaseLog* Current();

private:
    std::string fileName_;
    std::FILE* file_ = nullptr;
    std::string appTag_;
    std::atomic<bool> opened_{false};
    uint32_t lineNumber_ = 0;
    mutable std::mutex lock_;
    bool console_ = false;
    std::vector<std::string> secrets_;
};

// Full name of the process-wide log's file; empty when there is none.
std::string GetCurrentLogFileName();
// Writes to the process-wide log when there is one; -1 otherwise.
int TavLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int TavLogText(std::string_view text);
