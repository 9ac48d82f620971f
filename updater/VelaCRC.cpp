/*
 * Loads an XML update manifest and checks files against it by CRC-32. LoadManifest reads the file,
 * refusing non-regular files and anything over the size cap, and hands the bytes to
 * LoadManifestBuffer. LoadManifestBuffer keeps each updatefiles/file entry whose updatedir path
 * passes the path check, storing that path uppercased together with its crc text. CheckFileCrc
 * turns a slash path into the manifest's backslash form, looks it up without regard to case,
 * hashes the file with zlib and compares the hex strings. Each load clears the earlier entries, so
 * checks made before a load, or after a failed one, find nothing and fail.
 */
#include "updater/VelaCRC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <pugixml.hpp>

namespace tav::updater {

namespace {

// A manifest is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxManifestBytes = 64u << 20;

// Only ASCII letters change, so bytes of other encodings are compared as they are.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string s) {
    for (char& c : s) c = UpperAscii(c);
    return s;
}

// Compares names without regard to ASCII case, so "UpdateDir" matches "updatedir". A node that is
// not an element never matches.
bool NameIs(const pugi::xml_node& node, const char* name) {
    if (node.type() != pugi::node_element) return false;
    const char* n = node.name();
    for (; *n && *name; ++n, ++name) {
        if (UpperAscii(*n) != UpperAscii(*name)) return false;
    }
    return *n == 0 && *name == 0;
}

pugi::xml_node FirstChild(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node child : parent.children()) {
        if (NameIs(child, name)) return child;
    }
    return {};
}

// Only the first text of an element counts.
std::string FirstText(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
    }
    return {};
}

// Entries that could name something outside the update folder are never looked up.
bool SafeEntryPath(const std::string& path) {
    // Both separators are tested because manifest paths use backslashes.
    if (path.empty() || path[0] == '\\' || path[0] == '/') return false;
    if (path.find(':') != std::string::npos) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    size_t start = 0;
    // The loop visits every component, including the last and empty ones. For "a\\..", the first
    // component is "a" (0 to 1), then start is 2 and end is 4, so ".." is found and the path is
    // refused.
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool CVelaCRC::LoadManifest(int dirFd, const std::string& name) {
    entries_.clear();
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing manifest still counts as loaded, with no entries.
    if (fd < 0) return true;
    struct stat st;
    std::string data;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxManifestBytes) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) data.append(buf, static_cast<size_t>(n));
            // Reading stops once the cap is passed, and the check below then skips parsing.
            if (data.size() > kMaxManifestBytes) break;
        }
    }
    close(fd);
    if (data.size() <= kMaxManifestBytes) LoadManifestBuffer(data.data(), data.size());
    return true;
}

void CVelaCRC::LoadManifestBuffer(const void* data, size_t size) {
    entries_.clear();
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(data, size);
    if (!parsed) {
        // On a parse error the entries stay empty.
        std::fprintf(stderr, "q507.tmp: %s at %lld\n", parsed.description(), static_cast<long long>(parsed.offset));
        return;
    }
    // Without an updatefiles element the node is null, its child list is empty and no entries are
    // kept.
    pugi::xml_node list = FirstChild(doc, "updatefiles");
    for (pugi::xml_node file : list.children()) {
        if (!NameIs(file, "file")) continue;
        std::string path = FirstText(FirstChild(file, "updatedir"));
        if (!SafeEntryPath(path)) continue;
        entries_.push_back({Upper(std::move(path)), FirstText(FirstChild(file, "crc"))});
    }
}

std::optional<std::string> CVelaCRC::FindManifestCrc(const std::string& path) const {
    std::string key = Upper(path);
    // A linear scan where the first of duplicate paths wins.
    for (const Entry& e : entries_) {
        if (e.upperPath == key) return e.crc;
    }
    return std::nullopt;
}

bool CVelaCRC::FileCrcText(int fd, std::string* text) {
    // pread from offset zero leaves the descriptor's position untouched, so the same descriptor
    // can still be copied afterwards.
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char buf[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        crc = crc32(crc, buf, static_cast<uInt>(n));
        offset += n;
    }
    char hex[16];
    // The result is lowercase hex without padding, so 0x00ABCD becomes "abcd".
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(crc));
    *text = hex;
    return true;
}

bool CVelaCRC::CheckFileCrc(int fd, const std::string& relPath) const {
    std::string key = relPath;
    // Converts to the manifest's form, so "bin/app" becomes "bin\\app".
    for (char& c : key) {
        if (c == '/') c = '\\';
    }
    std::optional<std::string> expected = FindManifestCrc(key);
    // A file that is not listed fails the check.
    if (!expected) return false;
    std::string actual;
    if (!FileCrcText(fd, &actual)) return false;
    return Upper(actual) == Upper(*expected);
}

bool CVelaCRC::CheckFileCrc(int dirFd, const std::string& name, const std::string& relPath) const {
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && CheckFileCrc(fd, relPath);
    close(fd);
    return ok;
}

}  // namespace tav::updater
