#include "client/base/VelaTavBaseLog.h"

#include <sys/stat.h>

#include <cstdarg>
#include <ctime>

#include "common/TextConv.h"
#include "platform/Process.h"

namespace {

std::atomic<CVelaTavBaseLog*> g_log{nullptr};

// The text with the value of every occurrence of key written as "***": a quoted value up
// to its closing quote, another up to '&', a quote, a blank or ']' (the end of a log field).
std::string MaskUrlParam(std::string text, std::string_view key) {
    if (key.empty()) return text;
    const std::string name = std::string(key) + "=";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        size_t b = at + name.size();
        size_t e;
        if (b < text.size() && text[b] == '"') {
            e = text.find('"', ++b);
        } else {
            e = text.find_first_of("&\" \t]", b);
        }
        if (e == std::string::npos) e = text.size();
        text.replace(b, e - b, "***");
    }
    return text;
}

std::string LocalTime(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string VFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

CVelaTavBaseLog::CVelaTavBaseLog() {
    CVelaTavBaseLog* expected = nullptr;
    g_log.compare_exchange_strong(expected, this);
}

CVelaTavBaseLog::~CVelaTavBaseLog() {
    CVelaTavBaseLog* self = this;
    g_log.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    opened_ = false;
}

CVelaTavBaseLog* CVelaTavBaseLog::Current() { return g_log.load(); }

std::string CVelaTavBaseLog::MakeLogFileName() { return "log/" + LocalTime("TAV%Y%m%d%H%M%S.log"); }

std::string CVelaTavBaseLog::FileName() const {
    std::lock_guard lock(lock_);
    return fileName_;
}

bool CVelaTavBaseLog::InitLog(bool console) {
    if (opened_) return true;
    std::string dir = tav::CurrentDirectory();
    if (dir.empty() || dir.back() != '/') dir += '/';
    mkdir((dir + "log").c_str(), 0755);  // an existing folder is fine; other failures show at the open
    std::string name = dir + MakeLogFileName();
    std::FILE* f = std::fopen(name.c_str(), "wbe");
    {
        std::lock_guard lock(lock_);
        if (!f) {
            fileName_.clear();
            return false;
        }
        file_ = f;
        fileName_ = name;
        appTag_ = "TavMusicVelaApp";
    }
    opened_ = true;
    WriteText("Log Inited");
    std::lock_guard lock(lock_);
    console_ = console;  // after the first line, as the console comes after it
    return true;
}

void CVelaTavBaseLog::AddSecret(std::string secret) {
    if (secret.empty()) return;
    std::lock_guard lock(lock_);
    secrets_.push_back(std::move(secret));
}

int CVelaTavBaseLog::WriteLog(const char* format, ...) {
    if (!opened_) return -1;
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return WriteText(text);
}

int CVelaTavBaseLog::WriteText(std::string_view text) {
    if (!opened_) return -1;
    // A room link's key is masked wherever a link shows up, even before the key is known.
    std::string body = MaskUrlParam(std::string(text), "AuthID");
    std::lock_guard lock(lock_);
    for (const auto& secret : secrets_) {
        for (size_t pos = body.find(secret); pos != std::string::npos; pos = body.find(secret, pos + 3))
            body.replace(pos, secret.size(), "***");
    }
    std::string line = "[" + LocalTime("%Y%m%d%H%M%S") + "][" + appTag_ + "][" + std::to_string(lineNumber_++) +
                       "][" + body + "]";
    std::string bytes = tav::Utf8ToUtf16LeBytes(line + "\r\n");
    if (file_) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
    }
    if (console_) {
        std::string out = line + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    return static_cast<int>(bytes.size() / 2);
}

std::string GetCurrentLogFileName() {
    CVelaTavBaseLog* log = CVelaTavBaseLog::Current();
    return log ? log->FileName() : std::string();
}

int TavLog(const char* format, ...) {
    CVelaTavBaseLog* log = CVelaTavBaseLog::Current();
    if (!log || !log->IsOpen()) return -1;
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return log->WriteText(text);
}

int TavLogText(std::string_view text) {
    CVelaTavBaseLog* log = CVelaTavBaseLog::Current();
    return log ? log->WriteText(text) : -1;
}
