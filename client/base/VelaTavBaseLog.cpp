#include "client/base/VelaTavBaseLog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <set>
#include <utility>

#include "common/TextConv.h"
#include "platform/Process.h"

namespace {

std::atomic<CVelaTavBaseLog*> g_log{nullptr};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One character of a logged text as links and markup carry it: raw [begin, end) of the
// text stands for c. A percent escape (hex digits in either case; an escaped '%' starts
// another escape, as in "%2526") and the character references &amp; &quot; &#NN; &#xHH;
// stand for the character they encode.
struct Unit {
    char c;
    size_t begin, end;
};

Unit NextUnit(std::string_view text, size_t at) {
    Unit u{text[at], at, at + 1};
    for (;;) {
        if (u.c == '%' && u.end + 2 <= text.size() && HexDigit(text[u.end]) >= 0 && HexDigit(text[u.end + 1]) >= 0) {
            u.c = static_cast<char>(HexDigit(text[u.end]) * 16 + HexDigit(text[u.end + 1]));
            u.end += 2;
            continue;
        }
        if (u.c != '&') return u;
        size_t semi = text.find(';', u.end);
        if (semi == std::string_view::npos || semi - u.end > 5) return u;
        std::string name;
        for (char c : text.substr(u.end, semi - u.end)) name += AsciiLower(c);
        int code = -1;
        if (name == "amp") {
            code = '&';
        } else if (name == "quot") {
            code = '"';
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            code = 0;
            for (size_t i = hex ? 2 : 1; i < name.size() && code >= 0; ++i) {
                int d = hex ? HexDigit(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
                code = d < 0 ? -1 : code * (hex ? 16 : 10) + d;
            }
            if (name.size() == (hex ? 2u : 1u) || code > 0x7F) code = -1;
        }
        if (code < 0) return u;
        u.c = static_cast<char>(code);
        u.end = semi + 1;
    }
}

std::vector<Unit> Units(std::string_view text, bool decode) {
    std::vector<Unit> units;
    for (size_t at = 0; at < text.size(); at = units.back().end)
        units.push_back(decode ? NextUnit(text, at) : Unit{text[at], at, at + 1});
    return units;
}

using Span = std::pair<size_t, size_t>;  // [begin, end) in the raw text

// The values of key (lower case) in units, the name in any case, as raw spans: a quoted
// value up to its closing quote, another up to '&', a quote, a blank or ']' (the end of a
// log field). Names starting at a raw position in skip are passed over; the raw positions
// of the names found are added to names when it is set.
void FindValues(const std::vector<Unit>& units, size_t rawSize, std::string_view key, const std::set<size_t>& skip,
                std::vector<Span>* spans, std::set<size_t>* names) {
    auto rawAt = [&](size_t i) { return i < units.size() ? units[i].begin : rawSize; };
    for (size_t i = 0; i + key.size() < units.size(); ++i) {
        size_t j = 0;
        while (j < key.size() && AsciiLower(units[i + j].c) == key[j]) ++j;
        if (j < key.size() || units[i + j].c != '=' || skip.count(units[i].begin)) continue;
        if (names) names->insert(units[i].begin);
        size_t b = i + j + 1, e;
        size_t q = b;
        while (q < units.size() && units[q].c == '\\') ++q;  // a quote escaped for a script
        if (q < units.size() && units[q].c == '"') {
            e = q + 1;
            while (e < units.size() && units[e].c != '"') ++e;
            while (e > q + 1 && q > b && units[e - 1].c == '\\') --e;  // its closing quote's escape
            b = q + 1;
        } else {
            e = b;
            while (e < units.size() && std::string_view("&\" \t]").find(units[e].c) == std::string_view::npos) ++e;
        }
        spans->emplace_back(rawAt(b), rawAt(e));
    }
}

// The text with the value of every occurrence of key (lower case) written as "***". The
// name, the '=' and the separators count in any spelling a link or markup gives them, and
// as they stand, which is how the link reader sees them. Every occurrence is looked at,
// also inside another's value, so one value cannot hide the next.
std::string MaskUrlParam(const std::string& text, std::string_view key) {
    std::vector<Span> spans;
    std::set<size_t> decoded;
    FindValues(Units(text, true), text.size(), key, {}, &spans, &decoded);
    FindValues(Units(text, false), text.size(), key, decoded, &spans, nullptr);
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t copied = 0;
    for (size_t k = 0; k < spans.size();) {
        Span merged = spans[k];
        for (++k; k < spans.size() && spans[k].first <= merged.second; ++k)
            merged.second = std::max(merged.second, spans[k].second);
        out.append(text, copied, merged.first - copied);
        out += "***";
        copied = merged.second;
    }
    out.append(text, copied, std::string::npos);
    return out;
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
    // A room link's key is masked wherever a link shows up, even before the key is known,
    // and in every spelling: the link reader wants "AuthID", but the log writes what it gets.
    std::string body = MaskUrlParam(std::string(text), "authid");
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
