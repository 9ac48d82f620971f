#pragma once
// The framework's trace: one line format written to standard output and to a
// rolling trace file, and the object-lifecycle trace that goes to the file only.
#include <cstdint>
#include <mutex>

// A mutual-exclusion lock, recursive for the owning thread.
class Thread_Lock {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Lines after which the current trace file is closed and the next one opened.
constexpr uint32_t kTraceLinesPerFile = 500000;

// "%02u:%02u:%02u:%03d (thr %lu): " + text + "\n" to standard output and,
// while a trace file is open, to that file.
void log_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line to the trace file only; counts towards the roll-over whether or
// not a file is open.
void log_object_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The base name of a source path: the part after the last '\\', '/' or ':'.
const char* trace_base_name(const char* path);
