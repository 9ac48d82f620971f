#include "net/core/Trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

struct Trace_State {
    Thread_Lock lock;
    uint32_t line_count = 0;
    int file_number = 0;
    char name_prefix[64] = "";
    uint32_t tag = 0;
    FILE* file = nullptr;
};

Trace_State& state() {
    static Trace_State s;
    return s;
}

// Prefix of one line, from one reading of the clock.
int format_prefix(char* buf, size_t size) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    return std::snprintf(buf, size, "%02u:%02u:%02u:%03d (thr %lu): ", unsigned(local.tm_hour),
                         unsigned(local.tm_min), unsigned(local.tm_sec), int(ts.tv_nsec / 1000000),
                         static_cast<unsigned long>(syscall(SYS_gettid)));
}

void roll_over(Trace_State& s) {
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.line_count = 0;
    ++s.file_number;
    char name[128];
    std::snprintf(name, sizeof name, "%s.%08x.%d.log", s.name_prefix, s.tag, s.file_number);
    s.file = std::fopen(name, "we");
    if (!s.file) {
        std::fputs("can not open trace file to write!\n", stdout);
        std::fflush(stdout);
    }
}

// One line in one piece: standard output is shared with the program's other writers, and
// every loaded copy of a library writes through here. The stream's own lock is what keeps the
// copies apart (each copy has its own mutex); the writes go through the library's locking
// calls, so that the stream's buffer is only touched inside the library, under that lock,
// where a thread checker does not mistake it for a race.
void write_line(FILE* f, const char* prefix, const char* text) {
    static std::mutex line_lock;
    std::lock_guard<std::mutex> hold(line_lock);
    flockfile(f);
    std::fputs(prefix, f);
    std::fputs(text, f);
    std::fputc('\n', f);
    std::fflush(f);
    funlockfile(f);
}

}  // namespace

const char* trace_base_name(const char* path) {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    }
    return base;
}

void log_trace(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    Trace_State& s = state();
    std::lock_guard guard(s.lock);
    char prefix[64];
    format_prefix(prefix, sizeof prefix);
    ++s.line_count;
    if (s.file) {
        write_line(s.file, prefix, text);
        if (s.line_count >= kTraceLinesPerFile) roll_over(s);
    }
    write_line(stdout, prefix, text);
}

void log_object_trace(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    Trace_State& s = state();
    std::lock_guard guard(s.lock);
    if (s.file) {
        char prefix[64];
        format_prefix(prefix, sizeof prefix);
        write_line(s.file, prefix, text);
    }
    if (++s.line_count >= kTraceLinesPerFile) roll_over(s);
}
