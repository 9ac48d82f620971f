/*
 * Reads and edits INI files by loading each one whole into File, a list of lines that remembers
 * its line ending and whether the last line had one. Locate finds the requested section's header,
 * the end of that section and the first matching key line. The getters parse that line, and
 * ProfileWriteString edits the list and writes it back through WriteFileAtomically with the
 * remembered ending.
 */
#include "common/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/AtomicFile.h"
#include "common/TextConv.h"

namespace tav {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

struct File {
    std::vector<std::string> lines;
    std::string eol = "\r\n";
    bool finalEol = true;
};

std::optional<File> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    File f;
    // LF is chosen only when the file has LF but no CRLF at all, so a mixed file is written back
    // with CRLF; an empty or missing file keeps CRLF.
    if (data.find("\r\n") == std::string::npos && data.find('\n') != std::string::npos) f.eol = "\n";
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            f.lines.push_back(data.substr(pos));
            f.finalEol = false;
            break;
        }
        size_t end = nl;
        // A CR is stripped only when it sits directly before the LF.
        if (end > pos && data[end - 1] == '\r') --end;
        f.lines.push_back(data.substr(pos, end - pos));
        pos = nl + 1;
    }
    return f;
}

// "[name]" -> name
std::optional<std::string_view> SectionName(std::string_view line) {
    std::string_view t = Trim(line);
    // Anything after the first ']' is ignored, so "[main] x" names main.
    if (t.size() < 2 || t.front() != '[') return std::nullopt;
    auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// "key = value" -> key; nullopt for lines without '=' or comments.
std::optional<std::string_view> KeyName(std::string_view line) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';') return std::nullopt;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Trim(t.substr(0, eq));
}

std::string_view Value(std::string_view line) {
    std::string_view v = Trim(line.substr(line.find('=') + 1));
    // Quotes are stripped only when the same quote also ends the value; a lone quote character
    // stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

std::string_view SkipBom(std::string_view s) {
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") return s.substr(3);
    return s;
}

// Index range [begin, end) of a section's body lines; begin is the header's index.
struct Found {
    std::optional<size_t> header;
    size_t end = 0;  // one past the section's last line
    std::optional<size_t> key;
};

Found Locate(const File& f, std::string_view section, std::string_view key) {
    Found r;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        // A byte-order mark is skipped only on the first line.
        std::string_view line = i == 0 ? SkipBom(f.lines[i]) : std::string_view(f.lines[i]);
        if (auto name = SectionName(line)) {
            // Scanning stops at the section after the matched one, so a later section with the
            // same name is never searched, and key lines before any header are skipped.
            if (r.header) break;
            if (EqualNoCase(*name, section)) r.header = i;
            continue;
        }
        if (!r.header) continue;
        // end grows with every line after the header, blank and comment lines included; when there
        // is no such line, it becomes header + 1 below.
        r.end = i + 1;
        if (!r.key) {
            auto k = KeyName(line);
            if (k && EqualNoCase(*k, key)) r.key = i;
        }
    }
    if (r.header && r.end == 0) r.end = *r.header + 1;
    return r;
}

}  // namespace

std::string ProfileGetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             const std::string& path, size_t size) {
    std::string value(defaultValue);
    if (auto f = ReadFile(path)) {
        Found r = Locate(*f, section, key);
        if (r.key) value = std::string(Value(f->lines[*r.key]));
    }
    // Utf8Prefix counts code points, so size 1 gives an empty string and size 4 keeps at most
    // three characters.
    if (size > 0) value = std::string(Utf8Prefix(value, size - 1));
    return value;
}

int ProfileGetInt(std::string_view section, std::string_view key, int defaultValue, const std::string& path) {
    auto f = ReadFile(path);
    if (!f) return defaultValue;
    Found r = Locate(*f, section, key);
    if (!r.key) return defaultValue;
    std::string_view v = Value(f->lines[*r.key]);
    long long n = 0;
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        // The cap keeps a long run of digits from overflowing long long.
        if (n > 0xFFFFFFFFll) n = 0xFFFFFFFFll;
    }
    return static_cast<int>(negative ? -n : n);
}

bool ProfileWriteString(std::string_view section, std::string_view key, std::string_view value,
                        const std::string& path) {
    File f = ReadFile(path).value_or(File{});
    std::string entry = std::string(key) + "=" + std::string(value);
    Found r = Locate(f, section, key);
    if (r.key) {
        // The whole line is replaced, so the key's spelling, the spacing and any quotes become
        // those of this call.
        f.lines[*r.key] = entry;
    } else if (r.header) {
        // After the section's last non-blank line.
        size_t at = r.end;
        while (at > *r.header + 1 && Trim(f.lines[at - 1]).empty()) --at;
        // Trailing blank lines are skipped so that the entry lands before the gap that separates
        // it from the next section.
        f.lines.insert(f.lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    } else {
        f.lines.push_back("[" + std::string(section) + "]");
        f.lines.push_back(entry);
        // The new entry ends with the file's line ending even if the old last line had none; that
        // old line still gets eol because it is no longer last.
        f.finalEol = true;
    }

    std::string data;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        data += f.lines[i];
        if (i + 1 < f.lines.size() || f.finalEol) data += f.eol;
    }

    // Never half a file, not even after a power loss.
    if (int rc = WriteFileAtomically(path, data)) {
        // WriteFileAtomically returns the error rather than setting errno, so the value is copied
        // there for the caller.
        errno = rc;
        return false;
    }
    return true;
}

}  // namespace tav
