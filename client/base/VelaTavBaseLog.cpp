#include "client/base/VelaTavBaseLog.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <ctime>
#include <optional>
#include <unordered_map>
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

// A room link may stand in a line as it is or encoded, once or over and over: with percent
// escapes (an escaped '%' starts another escape, as in "%2526"), with the references &amp;
// &quot; &#NN; &#xHH; of markup, or with both. A reading decodes the escapes of some kinds
// up to a number of times, its level; the levels from kDeep on count as one.
enum Decodes : unsigned { kNone = 0, kPercent = 1, kReference = 2, kBoth = 3 };
constexpr int kDeep = 8;

// The character the reference after a '&' at text[at] stands for, or -1; *end is set past
// its ';'.
int Reference(std::string_view text, size_t at, size_t* end) {
    size_t semi = at;
    while (semi < text.size() && semi - at <= 5 && text[semi] != ';') ++semi;
    if (semi >= text.size() || text[semi] != ';' || semi == at || semi - at > 5) return -1;
    const std::string_view name = text.substr(at, semi - at);
    auto is = [&](std::string_view word) {
        if (name.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            if (AsciiLower(name[i]) != word[i]) return false;
        }
        return true;
    };
    int code = -1;
    if (is("amp")) {
        code = '&';
    } else if (is("quot")) {
        code = '"';
    } else if (name[0] == '#') {
        const bool hex = name.size() > 1 && AsciiLower(name[1]) == 'x';
        const size_t first = hex ? 2 : 1;
        if (name.size() == first) return -1;
        code = 0;
        for (size_t i = first; i < name.size(); ++i) {
            int d = hex ? HexDigit(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
            if (d < 0) return -1;
            code = code * (hex ? 16 : 10) + d;
        }
        if (code > 0x7F) return -1;
    }
    if (code >= 0) *end = semi + 1;
    return code;
}

// One character of a reading: raw [begin, end) stands for c after depth decodings. Bit L of
// amp (L < kDeep) is set when level L reads '&' at begin, bit kDeep when every deeper level
// does.
struct Unit {
    size_t begin, end;
    char c;
    int depth;
    uint16_t amp;
};

Unit NextUnit(std::string_view text, size_t at, unsigned decodes) {
    Unit u{at, at + 1, text[at], 0, 0};
    bool deepAmp = true;
    for (;;) {
        if (u.depth < kDeep) {
            if (u.c == '&') u.amp |= 1u << u.depth;
        } else {
            deepAmp = deepAmp && u.c == '&';
        }
        int code = -1;
        size_t end = u.end;
        if (u.c == '%' && (decodes & kPercent) && u.end + 2 <= text.size() && HexDigit(text[u.end]) >= 0 &&
            HexDigit(text[u.end + 1]) >= 0) {
            code = HexDigit(text[u.end]) * 16 + HexDigit(text[u.end + 1]);
            end = u.end + 2;
        } else if (u.c == '&' && (decodes & kReference)) {
            code = Reference(text, u.end, &end);
        }
        if (code < 0) break;
        u.c = static_cast<char>(code);
        u.end = end;
        ++u.depth;
    }
    if (u.c == '&') {
        for (int level = u.depth + 1; level < kDeep; ++level) u.amp |= 1u << level;
    }
    if (u.depth < kDeep ? u.c == '&' : deepAmp) u.amp |= 1u << kDeep;
    return u;
}

Unit RawUnit(std::string_view text, size_t at) {
    const char c = text[at];
    return Unit{at, at + 1, c, 0, static_cast<uint16_t>(c == '&' ? (2u << kDeep) - 1 : 0)};
}

constexpr std::string_view kKeyName = "authid=";

// A name "authid=" in any case as a reading has it: its first raw byte, where its value
// starts and the deepest level one of its characters needs.
struct Name {
    size_t begin, value;
    int depth;
};

std::vector<Name> FindNames(std::string_view text, unsigned decodes) {
    std::vector<Name> names;
    if (decodes == kNone) {
        const size_t n = kKeyName.size() - 1;
        for (size_t eq = text.find('=', n); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
            size_t i = 0;
            while (i < n && AsciiLower(text[eq - n + i]) == kKeyName[i]) ++i;
            if (i == n) names.push_back({eq - n, eq + 1, 0});
        }
        return names;
    }
    // The bytes that may start the name's first character.
    static const auto mayStart = [] {
        std::array<bool, 256> table{};
        for (unsigned char c : {'a', 'A', '%', '&'}) table[c] = true;
        return table;
    }();
    Name name{};
    size_t matched = 0;
    for (size_t at = 0; at < text.size();) {
        if (matched == 0) {
            // Every other byte is a character of its own, and not the name's first.
            while (at < text.size() && !mayStart[static_cast<unsigned char>(text[at])]) ++at;
            if (at == text.size()) break;
        }
        const Unit u = text[at] == '%' || text[at] == '&' ? NextUnit(text, at, decodes) : RawUnit(text, at);
        const char c = AsciiLower(u.c);
        if (c == kKeyName[matched]) {
            if (matched == 0) name = Name{at, 0, 0};
            name.depth = std::max(name.depth, u.depth);
            if (++matched == kKeyName.size()) {
                name.value = u.end;
                names.push_back(name);
                matched = 0;
            }
        } else if (c == kKeyName[0]) {
            name = Name{at, 0, u.depth};
            matched = 1;
        } else {
            matched = 0;
        }
        at = u.end;
    }
    return names;
}

using Span = std::pair<size_t, size_t>;  // [begin, end) in the raw text

// Adds a span to spans sorted by begin, joined with the last one when they meet.
void AddSpan(std::vector<Span>& spans, Span s) {
    if (!spans.empty() && s.first <= spans.back().second) {
        spans.back().second = std::max(spans.back().second, s.second);
    } else {
        spans.push_back(s);
    }
}

// What the readings take for the names: the values (sorted and joined within each reading),
// and the empty values of names whose reading took nothing else, with the names' first bytes.
struct Values {
    std::vector<Span> spans;
    std::vector<size_t> named;
    std::vector<std::pair<size_t, Span>> empty;
};

// The value of every name as a reading takes it at each of its levels where the name reads
// so, as the link reader does: a value quoted right after '=' up to the next quote, another
// up to the next '&' or the end of the text, less a closing '/'. Every level counts, so a
// delimiter escaped inside a key, which only a deeper level reads, does not end it. A quote
// escaped for a script opens a quoted value too, and the value it opens also as it stands.
// Values may close later than in some reading, never sooner: a quoted value closes at a
// quote spelled as the one that opened it.
void ReadValues(std::string_view text, const std::vector<Name>& names, unsigned decodes, Values& values) {
    if (names.empty()) return;
    auto unitAt = [&](size_t at) {
        const bool escape = text[at] == '%' || text[at] == '&';
        return decodes != kNone && escape ? NextUnit(text, at, decodes) : RawUnit(text, at);
    };
    // From the first name on: the characters that are '&' at some level, the quotes by their
    // spelling, the last character and the deepest level any character needs (every level
    // below it reads as that one).
    struct Amp {
        size_t begin;
        uint16_t levels;
    };
    std::vector<Amp> amps;
    std::unordered_map<std::string, size_t> spellings;
    std::vector<std::vector<size_t>> quotes;
    auto spelling = [&](const Unit& u) {
        std::string s(text.substr(u.begin, u.end - u.begin));
        for (char& c : s) c = AsciiLower(c);
        return s;
    };
    Unit last{};
    int deepest = 0;
    for (size_t at = names.front().begin; at < text.size(); at = last.end) {
        last = unitAt(at);
        deepest = std::max(deepest, last.depth);
        if (last.amp) amps.push_back({last.begin, last.amp});
        if (last.c == '"') {
            auto [it, added] = spellings.try_emplace(spelling(last), quotes.size());
            if (added) quotes.emplace_back();
            quotes[it->second].push_back(last.begin);
        }
    }
    deepest = std::min(deepest, kDeep);
    // The first of a kind at or after a point; the points asked for only grow.
    size_t ampAt[kDeep + 1] = {};
    std::vector<size_t> quoteAt(quotes.size());
    auto firstAmp = [&](int level, size_t from) {
        size_t& i = ampAt[level];
        while (i < amps.size() && (amps[i].begin < from || !(amps[i].levels & (1u << level)))) ++i;
        return i < amps.size() ? amps[i].begin : text.size();
    };
    auto firstQuote = [&](size_t id, size_t from) {
        const std::vector<size_t>& at = quotes[id];
        size_t& i = quoteAt[id];
        while (i < at.size() && at[i] < from) ++i;
        return i < at.size() ? at[i] : text.size();
    };
    // Values start in the order of their names, so each joins the last where they meet.
    std::vector<Span> spans;
    for (const Name& name : names) {
        // The quote that opens the value, after the backslashes that escape it for a script.
        Unit q{name.value, name.value, 0, 0, 0};
        bool escaped = false;
        while (q.end < text.size()) {
            q = unitAt(q.end);
            if (q.c != '\\') break;
            escaped = true;
        }
        const bool quoted = q.begin < text.size() && q.c == '"';
        const int level = std::min(name.depth, kDeep);
        // Unquoted below the quote's own level, and at every level when a script escapes it.
        const int top = quoted && !escaped ? std::min(q.depth - 1, deepest) : deepest;
        std::optional<Span> open, closed;
        if (!quoted || level <= top) {
            open = Span{name.value, name.value};
            for (int l = level; l <= top; ++l) open->second = std::max(open->second, firstAmp(l, name.value));
            if (open->second == text.size() && open->second > open->first && last.c == '/' &&
                last.depth <= name.depth && last.begin >= open->first)
                open->second = last.begin;
        }
        if (quoted) {
            auto id = spellings.find(spelling(q));
            closed = Span{q.end, id == spellings.end() ? text.size() : firstQuote(id->second, q.end)};
        }
        bool full = false;
        for (const auto& s : {open, closed}) {
            if (s && s->second > s->first) {
                AddSpan(spans, *s);
                full = true;
            }
        }
        if (full) {
            values.named.push_back(name.begin);
        } else {
            values.empty.push_back({name.begin, closed ? *closed : *open});
        }
    }
    values.spans.insert(values.spans.end(), spans.begin(), spans.end());
}

// The text with each of the spans written as "***"; spans that meet are written as one.
std::string Replaced(std::string_view text, std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size() + 3 * spans.size());
    size_t copied = 0;
    for (size_t k = 0; k < spans.size();) {
        Span joined = spans[k];
        for (++k; k < spans.size() && spans[k].first <= joined.second; ++k)
            joined.second = std::max(joined.second, spans[k].second);
        out.append(text, copied, joined.first - copied);
        out += "***";
        copied = joined.second;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

// The text with the value of every room-link key written as "***": the name in any case and
// spelling, each value as far as the link reader would take it in any reading. Every name is
// looked at, also inside another's value, so one value cannot hide the next; an empty value
// shows as one when its name has no other. A text that names no key costs a few scans.
std::string MaskRoomLinkKeys(std::string_view text) {
    const bool percent = text.find('%') != std::string_view::npos;
    const bool reference = text.find('&') != std::string_view::npos;
    const std::vector<Name> raw = FindNames(text, kNone);
    const std::vector<Name> both = percent || reference ? FindNames(text, kBoth) : std::vector<Name>();
    if (raw.empty() && both.empty()) return std::string(text);
    Values values;
    ReadValues(text, raw, kNone, values);
    ReadValues(text, both, kBoth, values);
    // Reading one kind of escape alone finds no name that reading both misses, but it may
    // end a value elsewhere.
    if (!both.empty() && percent) ReadValues(text, FindNames(text, kPercent), kPercent, values);
    if (!both.empty() && reference) ReadValues(text, FindNames(text, kReference), kReference, values);
    if (!values.empty.empty()) {
        std::sort(values.named.begin(), values.named.end());
        for (const auto& [begin, span] : values.empty) {
            if (!std::binary_search(values.named.begin(), values.named.end(), begin)) values.spans.push_back(span);
        }
    }
    return Replaced(text, std::move(values.spans));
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
    std::string body = MaskRoomLinkKeys(text);
    std::lock_guard lock(lock_);
    for (const auto& secret : secrets_) {
        std::vector<Span> spans;
        for (size_t pos = body.find(secret); pos != std::string::npos; pos = body.find(secret, pos + 1))
            spans.push_back({pos, pos + secret.size()});
        if (!spans.empty()) body = Replaced(body, std::move(spans));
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
