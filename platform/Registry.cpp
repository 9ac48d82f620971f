/*
 * Keeps registry keys and values in text files in the export format, one file per hive, in a
 * folder chosen from the environment. Every operation parses the whole file into a map of keys in
 * tree order. Changes go through Modify: it takes an exclusive lock on a per-hive lock file, loads
 * the hive, applies a change callback, serializes the result, parses that text again to check that
 * it reads back the same, and then writes the file atomically. Reads and RegistryKey::Open load
 * the file without taking the lock. A RegistryKey only records a hive and a normalized path; each
 * setter and getter reloads the file.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "common/AtomicFile.h"
#include "common/TextConv.h"

namespace tav {

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

// ASCII-only lowering, so key and value names compare the same under any locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Tree order: a parent sorts right before its sub-keys, as an export lists them.
struct KeyLess {
    // Case-insensitive, so paths that differ only in case are one map entry. A backslash ranks
    // below every other byte: "a\b" sorts before "a-b", although '\' is above '-' in plain byte
    // order, which would otherwise put "a-b" between "a" and "a\b".
    bool operator()(const std::string& a, const std::string& b) const {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            unsigned char ca = a[i] == '\\' ? 0 : static_cast<unsigned char>(Lower(a[i]));
            unsigned char cb = b[i] == '\\' ? 0 : static_cast<unsigned char>(Lower(b[i]));
            if (ca != cb) return ca < cb;
        }
        // With equal leading bytes the shorter path sorts first, which puts a parent before its
        // sub-keys.
        return a.size() < b.size();
    }
};

enum class ValueType { String, Dword, Raw };

struct Value {
    std::string name;  // "" = default value
    ValueType type = ValueType::String;
    std::string text;  // String: the text; Raw: the data bytes
    uint32_t dword = 0;
    uint32_t rawType = 0;  // Raw: the N of "hex(N):", 3 for "hex:"
};

struct Key {
    // Keeps the spelling the key was first created with, and this is the spelling written out;
    // later lookups ignore case.
    std::string path;  // as first created
    std::vector<Value> values;

    // Linear, case-insensitive search by name.
    Value* Find(std::string_view name) {
        for (auto& v : values)
            if (EqualNoCase(v.name, name)) return &v;
        return nullptr;
    }
    // Returns the existing slot when the name is already present, so each name appears at most
    // once in a key. The returned reference is only valid until the next insertion into this key.
    Value& Put(std::string_view name) {
        if (Value* v = Find(name)) return *v;
        Value v;
        v.name = std::string(name);
        // The default value comes first, as in an export.
        if (name.empty()) return *values.insert(values.begin(), std::move(v));
        values.push_back(std::move(v));
        return values.back();
    }
};

using Hive = std::map<std::string, Key, KeyLess>;

// "a\b" with surrounding backslashes removed; false for empty components or control characters.
bool NormalizePath(std::string_view in, std::string* out) {
    while (!in.empty() && in.front() == '\\') in.remove_prefix(1);
    while (!in.empty() && in.back() == '\\') in.remove_suffix(1);
    // Leading and trailing backslashes are already stripped, so "\a\b\" becomes "a\b". An input
    // made only of backslashes becomes "", which callers take as the hive root. A doubled
    // backslash inside the path would leave an empty component and is refused.
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '\\' && i + 1 < in.size() && in[i + 1] == '\\') return false;
    }
    *out = std::string(in);
    return true;
}

bool ValidName(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Creates every ancestor as well: "a\b\c" adds "a", "a\b" and "a\b\c". Entries that already exist
// keep their stored spelling.
void EnsureKey(Hive& hive, const std::string& path) {
    size_t pos = 0;
    for (;;) {
        size_t next = path.find('\\', pos);
        std::string prefix = path.substr(0, next);
        if (!prefix.empty() && hive.find(prefix) == hive.end()) hive.emplace(prefix, Key{prefix, {}});
        if (next == std::string::npos) break;
        pos = next + 1;
    }
}

// ---- reading the file ----

bool ParseQuoted(std::string_view s, size_t* pos, std::string* out) {
    // A backslash takes the next byte literally. On success *pos is just past the closing quote.
    // An unterminated string, or one that ends right after a backslash, fails.
    if (*pos >= s.size() || s[*pos] != '"') return false;
    ++*pos;
    out->clear();
    while (*pos < s.size()) {
        char c = s[(*pos)++];
        if (c == '"') return true;
        if (c == '\\') {
            if (*pos >= s.size()) return false;
            c = s[(*pos)++];
        }
        out->push_back(c);
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads comma-separated pairs of hex digits, with blanks allowed around them. A trailing comma is
// accepted: "aa," gives one byte. Empty input gives no bytes.
bool ParseHexBytes(std::string_view s, std::string* out) {
    out->clear();
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        if (i + 1 >= s.size()) return false;
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i < s.size()) {
            if (s[i] != ',') return false;
            ++i;
        }
    }
    return true;
}

bool ParseData(std::string_view data, Value* v) {
    if (!data.empty() && data.front() == '"') {
        size_t pos = 0;
        if (!ParseQuoted(data, &pos, &v->text) || pos != data.size()) return false;
        v->type = ValueType::String;
        return true;
    }
    // At most 8 hex digits, so the value always fits in 32 bits without overflow.
    if (data.substr(0, 6) == "dword:") {
        std::string_view digits = data.substr(6);
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t x = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) return false;
            x = x * 16 + static_cast<uint32_t>(d);
        }
        v->type = ValueType::Dword;
        v->dword = x;
        return true;
    }
    // Other types are kept as their type number and bytes, so a rewrite loses nothing.
    uint32_t rawType = 3;  // "hex:" is binary data
    std::string_view bytes;
    if (data.substr(0, 4) == "hex:") {
        bytes = data.substr(4);
    } else if (data.substr(0, 4) == "hex(") {
        size_t close = data.find("):");
        // The type number sits between the 4 characters of "hex(" and "):". close < 5 means there
        // are no digits, and close > 12 means more than 8 digits.
        if (close == std::string_view::npos || close < 5 || close > 12) return false;
        rawType = 0;
        for (char c : data.substr(4, close - 4)) {
            int d = HexDigit(c);
            if (d < 0) return false;
            rawType = rawType * 16 + static_cast<uint32_t>(d);
        }
        bytes = data.substr(close + 2);
    } else {
        return false;
    }
    std::string raw;
    if (!ParseHexBytes(bytes, &raw)) return false;
    // Turned into a String, so a text written quoted and the same text written as hex(1) read back
    // as the same value.
    if (rawType == 1) {
        // A string written as UTF-16LE bytes, with or without its terminating NUL.
        std::string text = Utf16LeBytesToUtf8(raw);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        v->type = ValueType::String;
        v->text = std::move(text);
        return true;
    }
    v->type = ValueType::Raw;
    v->rawType = rawType;
    v->text = std::move(raw);
    return true;
}

// Parses what it can; false when some line was not understood.
bool Parse(std::string_view content, RegistryHive which, Hive* hive) {
    // The BOM is skipped and CR is stripped, so files with CRLF line endings parse like files with
    // LF endings.
    std::vector<std::string> lines;
    {
        size_t pos = 0;
        if (content.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
        while (pos < content.size()) {
            size_t end = content.find('\n', pos);
            if (end == std::string::npos) end = content.size();
            std::string line(content.substr(pos, end - pos));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            pos = end + 1;
        }
    }
    const std::string hiveName = RegistryHiveName(which);
    bool ok = true;
    bool headerSeen = false;
    Key* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.empty() || line[0] == ';') continue;
        // The first line that is neither blank nor a comment must be the header. If it is not, the
        // file is marked as not well-formed, and that line is still parsed as content.
        if (!headerSeen) {
            headerSeen = true;
            if (line == kHeader || line == "REGEDIT4") continue;
            ok = false;
        }
        if (line.front() == '[') {
            current = nullptr;
            if (line.back() != ']') {
                ok = false;
                continue;
            }
            std::string_view inside(line);
            inside = inside.substr(1, inside.size() - 2);
            std::string path;
            // A section naming the hive itself is accepted but creates no key.
            if (EqualNoCase(inside, hiveName)) {
                path.clear();
            } else if (inside.size() > hiveName.size() && inside[hiveName.size()] == '\\' &&
                       EqualNoCase(inside.substr(0, hiveName.size()), hiveName) &&
                       NormalizePath(inside.substr(hiveName.size() + 1), &path)) {
            } else {
                ok = false;
                continue;
            }
            if (path.empty()) continue;  // the hive root holds no values of ours
            // A section for "a\b" also creates "a", so ancestors exist even when the file lists no
            // section for them.
            EnsureKey(*hive, path);
            // The pointer stays valid while later sections insert more keys, because std::map
            // nodes do not move.
            current = &hive->find(path)->second;
            continue;
        }
        // Values that come before any section, under the hive root, or under a refused section
        // have no key to go into.
        if (!current) {
            ok = false;
            continue;
        }
        Value v;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, &pos, &v.name)) {
            ok = false;
            continue;
        }
        if (pos >= line.size() || line[pos] != '=') {
            ok = false;
            continue;
        }
        std::string data = line.substr(pos + 1);
        // Hex data may continue on following lines ending in a backslash. A continuation
        // with no line after it is a cut file: refused, so that it is never rewritten.
        bool cut = false;
        // Only hex data can continue onto following lines. A quoted string that ends in a
        // backslash is not joined with the next line.
        while (data.substr(0, 3) == "hex" && !data.empty() && data.back() == '\\') {
            if (i + 1 >= lines.size()) {
                cut = true;
                break;
            }
            data.pop_back();
            std::string_view next(lines[++i]);
            while (!next.empty() && (next.front() == ' ' || next.front() == '\t')) next.remove_prefix(1);
            data += next;
        }
        if (cut || !ParseData(data, &v)) {
            ok = false;
            continue;
        }
        // When a name appears twice in a key, the later value replaces the earlier one in the same
        // position, and the later spelling of the name is kept.
        Value& slot = current->Put(v.name);
        slot = std::move(v);
    }
    return ok;
}

// ---- writing the file ----

void AppendQuoted(std::string* out, std::string_view s) {
    // The inverse of ParseQuoted: only '\' and '"' are escaped.
    out->push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

bool HasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

void AppendHex(std::string* out, std::string_view bytes) {
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // buf holds ",ff" plus the NUL.
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", static_cast<unsigned char>(bytes[i]));
        *out += buf;
    }
}

// Texts with line breaks or other control characters are written as UTF-16LE bytes, when
// that reads back as the same text (valid UTF-8, no NUL at the end); anything else without
// a line break is written quoted, byte for byte. A text that fits neither comes back
// different, which the check after serializing refuses.
void AppendString(std::string* out, std::string_view text) {
    if (HasControl(text)) {
        std::string bytes = Utf8ToUtf16LeBytes(text);
        // HasControl guarantees the text is not empty. A trailing NUL would be stripped when the
        // value is read back, so such a text goes to the quoted branch.
        if (text.back() != '\0' && Utf16LeBytesToUtf8(bytes) == text) {
            *out += "hex(1):";
            AppendHex(out, bytes);
            return;
        }
    }
    AppendQuoted(out, text);
}

// The map order gives the tree order of an export. The hive root gets no section, and each key is
// written with the spelling stored in key.path.
std::string Serialize(RegistryHive which, const Hive& hive) {
    std::string out = kHeader;
    out += "\n\n";
    const std::string hiveName = RegistryHiveName(which);
    char buf[16];
    for (const auto& [path, key] : hive) {
        out += "[" + hiveName + "\\" + key.path + "]\n";
        for (const auto& v : key.values) {
            if (v.name.empty())
                out += "@";
            else
                AppendQuoted(&out, v.name);
            out += "=";
            switch (v.type) {
            case ValueType::String:
                AppendString(&out, v.text);
                break;
            case ValueType::Dword:
                std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
                out += buf;
                break;
            case ValueType::Raw:
                // Type 3 is written as "hex:", matching the default the parser assumes for that
                // prefix.
                if (v.rawType == 3) {
                    out += "hex:";
                } else {
                    // "hex(ffffffff):" is 14 characters, so it fits in buf with its NUL.
                    std::snprintf(buf, sizeof buf, "hex(%x):", v.rawType);
                    out += buf;
                }
                AppendHex(&out, v.text);
                break;
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

bool SameValue(const Value& a, const Value& b) {
    if (a.name != b.name || a.type != b.type) return false;
    switch (a.type) {
    case ValueType::String: return a.text == b.text;
    case ValueType::Dword: return a.dword == b.dword;
    case ValueType::Raw: return a.rawType == b.rawType && a.text == b.text;
    }
    return false;
}

// Compares position by position. Both maps use the same ordering, and value order, name spelling
// and key spelling must all match.
bool SameHive(const Hive& a, const Hive& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const Key& ka = ia->second;
        const Key& kb = ib->second;
        if (ka.path != kb.path || ka.values.size() != kb.values.size()) return false;
        for (size_t i = 0; i < ka.values.size(); ++i)
            if (!SameValue(ka.values[i], kb.values[i])) return false;
    }
    return true;
}

// Returns 0 or the errno of the failing open or read.
int ReadFile(const std::string& path, std::string* content) {
    content->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return e;
        }
        if (n == 0) break;
        content->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// Reads the hive; a missing file is an empty hive. Sets *wellFormed.
int Load(RegistryHive which, Hive* hive, bool* wellFormed) {
    std::string content;
    int rc = ReadFile(RegistryHiveFile(which), &content);
    // A hive file that does not exist counts as an empty, well-formed hive.
    if (rc == ENOENT) {
        *wellFormed = true;
        return 0;
    }
    if (rc != 0) return rc;
    *wellFormed = Parse(content, which, hive);
    return 0;
}

// Runs change on the hive under the lock and writes the result when it reports a change.
// change returns 0 or an error, and sets *changed.
int Modify(RegistryHive which, const std::function<int(Hive&, bool*)>& change) {
    // Without a registry folder, nothing can be locked or written.
    const std::string folder = RegistryFolder();
    if (folder.empty()) return ENOENT;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.value();

    const std::string lockPath = folder + "/" + RegistryHiveName(which) + ".lock";
    // The lock is on a separate file, never on the hive file. It is held for the whole
    // read-change-write sequence and released when lockFd is closed.
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return errno;
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            close(lockFd);
            return e;
        }
    }

    int rc = 0;
    const std::string file = RegistryHiveFile(which);
    mode_t mode = 0600;
    struct stat st;
    Hive hive;
    bool wellFormed = true;
    bool changed = false;
    if (stat(file.c_str(), &st) == 0) {
        // A rewrite keeps the permission bits of the existing file; a new file gets 0600.
        mode = st.st_mode & 07777;
        // A hive without write permission is read-only, for root too.
        if ((mode & 0222) == 0) rc = EACCES;
    }
    if (rc == 0) rc = Load(which, &hive, &wellFormed);
    // A file we could not fully read is never overwritten.
    if (rc == 0 && !wellFormed) rc = EBADMSG;
    if (rc == 0) rc = change(hive, &changed);
    std::string text;
    if (rc == 0 && changed) {
        // Never write what would read back differently (a value the format cannot hold).
        text = Serialize(which, hive);
        Hive check;
        // Example: a String containing a line break and ending in NUL fails the hex(1) test, so it
        // is written quoted. The line break then splits its line when the text is parsed again,
        // the parse fails, and the change is refused with EINVAL before anything is written.
        if (!Parse(text, which, &check) || !SameHive(hive, check)) rc = EINVAL;
    }
    if (rc == 0 && changed) rc = WriteFileAtomically(file, text, mode, true);
    close(lockFd);
    return rc;
}

// One value of a key, of the given type: ENOENT when absent, EINVAL when of another type.
int ReadValue(RegistryHive which, const std::string& path, std::string_view name, ValueType type, Value* out) {
    // No lock is taken, and a file that is not well-formed is still read for whatever parsed.
    Hive h;
    bool wellFormed;
    if (int rc = Load(which, &h, &wellFormed)) return rc;
    auto it = h.find(path);
    if (it == h.end()) return ENOENT;
    const Value* v = it->second.Find(name);
    if (!v) return ENOENT;
    if (v->type != type) return EINVAL;
    *out = *v;
    return 0;
}

}  // namespace

// Flattens the hive into one entry per value, with each key's stored path and the values in file
// order. A Dword's data is its decimal text. Raw data is the bytes themselves, with the kind
// spelled hex(N), including hex(3). Returns false when some line was not understood, but the
// entries that did parse are still returned.
bool RegistryReadHiveText(std::string_view text, RegistryHive which, std::vector<RegistryValueEntry>* values) {
    Hive hive;
    bool ok = Parse(text, which, &hive);
    values->clear();
    char buf[24];
    for (const auto& [path, key] : hive) {
        for (const auto& v : key.values) {
            RegistryValueEntry e{key.path, v.name, {}, v.text};
            switch (v.type) {
            case ValueType::String: e.kind = "string"; break;
            case ValueType::Dword:
                e.kind = "dword";
                e.data = std::to_string(v.dword);
                break;
            case ValueType::Raw:
                std::snprintf(buf, sizeof buf, "hex(%x)", v.rawType);
                e.kind = buf;
                break;
            }
            values->push_back(std::move(e));
        }
    }
    return ok;
}

std::string RegistryFolder() {
    // The environment variable TAV_REGISTRY_DIR wins when it is set and not empty. XDG_CONFIG_HOME
    // is used only when it is an absolute path. Otherwise the folder is built from HOME, and with
    // none of these set the result is "".
    if (const char* dir = std::getenv("TAV_REGISTRY_DIR"); dir && *dir) return dir;
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
        config = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::string(home) + "/.config";
    } else {
        return {};
    }
    return config + "/tav/registry";
}

const char* RegistryHiveName(RegistryHive hive) {
    switch (hive) {
    case RegistryHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegistryHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegistryHive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    }
    // Reached only for a value outside the enumerators.
    return "HKEY_CURRENT_USER";
}

std::string RegistryHiveFile(RegistryHive hive) {
    return RegistryFolder() + "/" + RegistryHiveName(hive) + ".reg";
}

// Refuses the hive root. Sub-keys sort right after their parent, so erasing continues until the
// first key that does not start with "<path>\". Example: deleting "a\b" removes "a\b\c" and stops
// at "a\bc". The key's ancestors stay.
int RegistryDeleteKey(RegistryHive which, std::string_view rawPath) {
    std::string path;
    if (!NormalizePath(rawPath, &path) || path.empty()) return EINVAL;
    return Modify(which, [&](Hive& hive, bool* changed) {
        auto it = hive.find(path);
        if (it == hive.end()) return ENOENT;
        const std::string prefix = it->second.path + "\\";
        it = hive.erase(it);
        while (it != hive.end() && it->first.size() > prefix.size() &&
               EqualNoCase(std::string_view(it->first).substr(0, prefix.size()), prefix))
            it = hive.erase(it);
        *changed = true;
        return 0;
    });
}

// The key is marked open only after the hive has been written. When the key already exists, or the
// path is the hive root, nothing is written, but the whole locked load still runs and can fail.
int RegistryKey::Create(RegistryHive hive, std::string_view rawPath) {
    open_ = false;
    std::string path;
    if (!NormalizePath(rawPath, &path)) return EINVAL;
    int rc = Modify(hive, [&](Hive& h, bool* changed) {
        if (!path.empty() && h.find(path) == h.end()) {
            EnsureKey(h, path);
            *changed = true;
        }
        return 0;
    });
    if (rc != 0) return rc;
    hive_ = hive;
    path_ = std::move(path);
    open_ = true;
    return 0;
}

// The hive root always opens without reading the file. Any other path must exist at the moment of
// the check.
int RegistryKey::Open(RegistryHive hive, std::string_view rawPath) {
    open_ = false;
    std::string path;
    if (!NormalizePath(rawPath, &path)) return EINVAL;
    if (!path.empty()) {
        Hive h;
        bool wellFormed;
        int rc = Load(hive, &h, &wellFormed);
        if (rc != 0) return rc;
        if (h.find(path) == h.end()) return ENOENT;
    }
    hive_ = hive;
    path_ = std::move(path);
    open_ = true;
    return 0;
}

int RegistryKey::SetString(std::string_view name, std::string_view value) {
    if (!open_) return EBADF;
    // The hive root cannot hold values: the parser drops them and the serializer writes no section
    // for it.
    if (path_.empty() || !ValidName(name)) return EINVAL;
    return Modify(hive_, [&](Hive& h, bool* changed) {
        // Recreates the key if it was deleted after it was opened.
        EnsureKey(h, path_);
        Value& v = h.find(path_)->second.Put(name);
        // Keeps the stored spelling of the name and resets the other fields.
        v = Value{v.name, ValueType::String, std::string(value)};
        *changed = true;
        return 0;
    });
}

int RegistryKey::SetDword(std::string_view name, uint32_t value) {
    if (!open_) return EBADF;
    if (path_.empty() || !ValidName(name)) return EINVAL;
    return Modify(hive_, [&](Hive& h, bool* changed) {
        EnsureKey(h, path_);
        Value& v = h.find(path_)->second.Put(name);
        v = Value{v.name, ValueType::Dword, {}, value};
        *changed = true;
        return 0;
    });
}

// A value stored as hex(1) also reads as a string here, because the parser converted it.
int RegistryKey::GetString(std::string_view name, std::string* value) const {
    if (!open_) return EBADF;
    Value v;
    if (int rc = ReadValue(hive_, path_, name, ValueType::String, &v)) return rc;
    *value = v.text;
    return 0;
}

int RegistryKey::GetDword(std::string_view name, uint32_t* value) const {
    if (!open_) return EBADF;
    Value v;
    if (int rc = ReadValue(hive_, path_, name, ValueType::Dword, &v)) return rc;
    *value = v.dword;
    return 0;
}

// Put keeps names unique, so at most one value matches the name. Removes it while keeping the
// order of the others; ENOENT when there is no such value or the key itself is gone.
int RegistryKey::DeleteValue(std::string_view name) {
    if (!open_) return EBADF;
    return Modify(hive_, [&](Hive& h, bool* changed) {
        auto it = h.find(path_);
        if (it == h.end()) return ENOENT;
        auto& values = it->second.values;
        for (auto v = values.begin(); v != values.end(); ++v) {
            if (EqualNoCase(v->name, name)) {
                values.erase(v);
                *changed = true;
                return 0;
            }
        }
        return ENOENT;
    });
}

}  // namespace tav
