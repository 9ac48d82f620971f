/*
 * Implements the update agent. A check fetches the index, parses each line into an Entry and keeps
 * the entries whose local file is missing or differs in size or CRC-32 as pending_. startdownload
 * hands pending_ and copies of the URL and callbacks to one background thread, which fetches and
 * verifies each file, writes it under "update/" and finally writes the XML manifest. mutex_ guards
 * the configuration, pending_ and the current cancel token. Stop marks the agent stopped, cancels
 * the request in flight and joins the thread, after which no new request starts.
 */
#include "platform/PatchAgent.h"

#include <zlib.h>

#include <pugixml.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/AtomicFile.h"
#include "platform/CrashReport.h"
#include "platform/Http.h"

namespace fs = std::filesystem;

namespace tav {

namespace {

constexpr const char kIndexName[] = "update.lst";
// Caps of 1 MiB for the index reply and 1 GiB (2^30 bytes) for any single listed file.
constexpr size_t kMaxIndexBytes = 1u << 20;
constexpr uint64_t kMaxFileBytes = 1ull << 30;

// Each byte of a path outside the unreserved set and "/" is percent-encoded.
std::string EncodePath(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Example: "my file.bin" becomes "my%20file.bin"; each non-ASCII byte of a UTF-8 name is
    // encoded on its own.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Hex(uint32_t v) {
    char buf[16];
    // Lowercase with no leading zeros: 0x00AB12CD gives "ab12cd".
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

bool SafeName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (unsigned char c : name) {
        // Backslashes separate folders in the manifest; a drive colon has no place either.
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    }
    // Every "/"-separated part must be non-empty and neither "." nor "..", so "a//b" and "a/../b"
    // fail while "a/b.c" passes; the loop ends once start steps one past the last part.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

PatchAgent::PatchAgent(std::string installFolder) : installFolder_(std::move(installFolder)) {}

PatchAgent::~PatchAgent() { Stop(); }

void PatchAgent::setConfig(const std::string& baseUrl, PatchCallback finished, PatchCallback progress) {
    std::lock_guard lock(mutex_);
    baseUrl_ = baseUrl;
    if (!baseUrl_.empty() && baseUrl_.back() != '/') baseUrl_ += '/';
    finished_ = finished;
    progress_ = progress;
}

std::shared_ptr<HttpCancel> PatchAgent::NewCancel() {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    cancel_ = std::make_shared<HttpCancel>();
    return cancel_;
}

bool PatchAgent::ParseIndexLine(const std::string& line, Entry* entry) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    // Exactly two tabs are required; a line with fewer or with a third tab is rejected.
    if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) return false;
    Entry e;
    e.name = line.substr(0, t1);
    if (!SafeName(e.name)) return false;
    std::string size = line.substr(t1 + 1, t2 - t1 - 1);
    std::string crc = line.substr(t2 + 1);
    // The size must be only decimal digits (from_chars takes no sign or spaces) and at most
    // kMaxFileBytes.
    auto r1 = std::from_chars(size.data(), size.data() + size.size(), e.size);
    if (size.empty() || r1.ec != std::errc() || r1.ptr != size.data() + size.size() || e.size > kMaxFileBytes)
        return false;
    auto r2 = std::from_chars(crc.data(), crc.data() + crc.size(), e.crc, 16);
    // At most eight hex digits in either case, so the value fits 32 bits: "data/a.bin\t1024\t1A2B"
    // gives size 1024 and crc 0x1A2B.
    if (crc.empty() || crc.size() > 8 || r2.ec != std::errc() || r2.ptr != crc.data() + crc.size()) return false;
    *entry = std::move(e);
    return true;
}

bool PatchAgent::FileCrc(const std::string& path, uint32_t* crc, uint64_t* size) {
    // The "e" mode flag, a glibc extension, opens the file close-on-exec.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    uLong value = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        value = crc32(value, buf, static_cast<uInt>(n));
        total += n;
    }
    // A read error returns false like a missing file, so the caller treats the file as needing
    // download.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) return false;
    *crc = static_cast<uint32_t>(value);
    *size = total;
    return true;
}

int32_t PatchAgent::checkUpdateFile(int32_t* count, int32_t* bytes, float* megabytes) {
    if (count) *count = 0;
    if (bytes) *bytes = 0;
    if (megabytes) *megabytes = 0;
    std::string base;
    {
        std::lock_guard lock(mutex_);
        base = baseUrl_;
    }
    // An empty URL means setConfig has not supplied one.
    if (base.empty()) return kNotConfigured;
    auto cancel = NewCancel();
    // A null token means Stop has already run.
    if (!cancel) return kFetchFailed;

    HttpRequest request;
    request.url = base + kIndexName;
    request.connectTimeoutMs = 10000;
    request.totalTimeoutMs = 30000;
    request.maxReplyBytes = kMaxIndexBytes;
    request.cancel = cancel.get();
    HttpResponse response = HttpExecute(request);
    if (response.result != HttpResult::Ok || response.status != 200) return kFetchFailed;

    std::vector<Entry> needed;
    uint64_t total = 0;
    std::istringstream in(response.body);
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        Entry e;
        // One bad entry refuses the whole index: half an update is worse than none.
        if (!ParseIndexLine(line, &e)) return kBadIndex;
        uint32_t crc = 0;
        uint64_t size = 0;
        // A file already installed with the listed size and CRC is skipped; a missing or
        // unreadable one is downloaded.
        if (FileCrc(installFolder_ + "/" + e.name, &crc, &size) && crc == e.crc && size == e.size) continue;
        total += e.size;
        needed.push_back(std::move(e));
    }
    // Example: needed files totalling 3 GiB give bytes = INT32_MAX and megabytes = 3072.
    if (count) *count = static_cast<int32_t>(std::min<size_t>(needed.size(), INT32_MAX));
    if (bytes) *bytes = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    if (megabytes) *megabytes = static_cast<float>(static_cast<double>(total) / (1024.0 * 1024.0));
    std::lock_guard lock(mutex_);
    // Only a successful check replaces pending_; each earlier return leaves the previous list in
    // place.
    pending_ = std::move(needed);
    return kOk;
}

bool PatchAgent::startdownload() {
    std::lock_guard lock(mutex_);
    if (stopped_ || pending_.empty() || running_) return false;
    // A thread that ran to completion stays joinable, and assigning a new std::thread over a
    // joinable one calls std::terminate.
    if (download_.joinable()) download_.join();  // a finished earlier run
    running_ = true;
    // Entries, URL and callbacks are copied under the lock, so a later setConfig or check does not
    // change a running download.
    download_ = std::thread(&PatchAgent::Download, this, std::move(pending_), baseUrl_, finished_, progress_);
    // A moved-from vector has unspecified contents; clear leaves pending_ empty for the next
    // check.
    pending_.clear();
    return true;
}

void PatchAgent::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Cancels the token of the request in flight; from now on NewCancel returns null, so no
        // further request starts.
        if (cancel_) cancel_->Cancel();
    }
    // Joined outside the lock because the download thread takes mutex_ in NewCancel and would
    // otherwise deadlock.
    if (download_.joinable()) download_.join();
}

void PatchAgent::Download(std::vector<Entry> entries, std::string baseUrl, PatchCallback finished,
                          PatchCallback progress) {
    CrashReportThreadScope crashReport;
    uint64_t total = 0, done = 0;
    for (const auto& e : entries) total += e.size;
    std::error_code ec;
    const std::string updateDir = installFolder_ + "/update";
    // A manifest of an earlier attempt must not describe this one's files.
    fs::remove(installFolder_ + "/q507.tmp", ec);
    bool ok = true;
    for (const auto& e : entries) {
        auto cancel = NewCancel();
        if (!cancel) return;
        HttpRequest request;
        request.url = baseUrl + EncodePath(e.name);
        request.connectTimeoutMs = 10000;
        request.totalTimeoutMs = 0;  // big files on slow lines; cancellation ends it
        // Caps the reply one byte above the expected size; the check below rejects any body whose
        // length is not exactly e.size.
        request.maxReplyBytes = static_cast<size_t>(e.size) + 1;
        request.cancel = cancel.get();
        HttpResponse response = HttpExecute(request);
        // After Stop the result is discarded and finished is not called.
        if (stopped_) return;
        if (response.result != HttpResult::Ok || response.status != 200 || response.body.size() != e.size ||
            static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(response.body.data()),
                                        static_cast<uInt>(response.body.size()))) != e.crc) {
            ok = false;
            break;
        }
        fs::path target = fs::path(updateDir) / e.name;
        // A failure to create folders surfaces through the stream check below.
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
        out.close();
        if (!out) {
            ok = false;
            break;
        }
        done += e.size;
        // Percent of bytes done: after 100 of 300 bytes this reports 33, and a list of empty files
        // reports 100.
        if (progress) progress(static_cast<int32_t>(total ? done * 100 / total : 100));
    }
    if (ok) ok = WriteManifest(entries);
    running_ = false;
    if (!stopped_ && finished) finished(ok ? 1 : 0);
}

bool PatchAgent::WriteManifest(const std::vector<Entry>& entries) {
    pugi::xml_document doc;
    // The document is an updatefiles element with one file element per entry, holding updatedir
    // (the name with "\" between folders) and crc (lowercase hex from Hex).
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node list = doc.append_child("updatefiles");
    for (const auto& e : entries) {
        std::string dir = e.name;
        for (char& c : dir) {
            if (c == '/') c = '\\';
        }
        pugi::xml_node file = list.append_child("file");
        file.append_child("updatedir").text() = dir.c_str();
        file.append_child("crc").text() = Hex(e.crc).c_str();
    }
    std::ostringstream text;
    doc.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    // A return of 0 from WriteFileAtomically counts as success.
    return WriteFileAtomically(installFolder_ + "/q507.tmp", text.str()) == 0;
}

}  // namespace tav
