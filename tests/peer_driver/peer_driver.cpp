// Drives loaded copies of TavPeer.so the way the client does, for tests of the peer.
//
//   peer_driver --copies N --channel NAME[,NAME...] --tracker HOST:PORT --key K[,K...]
//
// Loads N numbered copies through the client's engine-library loader (from the
// installation folder, TAV_INSTALL_DIR or the program's folder), then on each copy:
// PeerInit, PeerStart(channel, host, port), PeerAddStream(key), PeerSetOutRateLimit(160).
// Lists shorter than N repeat their last entry. Prints "ready" when all copies run, and a
// line per frame callback. With "--hold 1" the copies are only loaded and initialised, and
// each is started by the command "start C" (so that a test knows which login is whose):
//   frame copy=C key=K sub=S id=I received=R length=L sha1=HEX mono=MS
// (mono: CLOCK_MONOTONIC in milliseconds at the callback, comparable across processes)
// and after each start "started copy=C mono=MS" (MS: just before PeerStart).
// Commands on standard input (copies numbered from 0):
//   start C | uninit C | stop C | add C KEY | remove C KEY | count C | rate C KBPS
// At the end of the input every remaining copy is uninitialised in parallel, then
// "threads before=B after=A" gives the process's thread counts around that; "threads
// start=S" at the start gives the count before any copy was loaded.
// Separate processes with one copy each give the separate-process layout; give each its
// own installation folder, since every loader empties its "p2p_temp".
// The current directory is the copies' working folder ("Tav.cache", "TavMusic.ini"): run
// each driver in a fresh one. The driver writes MeasureHost=127.0.0.1 into [Peer] of its
// "TavMusic.ini" when no host is set there, so no test measures against a public host.
// The copies' init-message callbacks (the library's handler traces them) are repeated as
//   init copy=C reset mono=MS
//   init copy=C piece len=L sha1=HEX mono=MS msg=TEXT
// (TEXT and sha1: the traced text of the piece, which is the piece itself for text pieces;
// the copy is the one whose PeerStart made the tracing thread, -1 when unknown).
#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "client/base/VelaMusicLibsManager.h"
#include "common/Profile.h"
#include "tav/PeerFunctionTable.h"
#include "tests/HelperWait.h"

namespace {

constexpr int kMaxCopies = 16;
std::mutex g_out;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    // One write per line: the copies' trace lines go to the same standard output.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
    line[n] = '\n';
    line[n + 1] = '\0';
    std::lock_guard guard(g_out);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// SHA-1 (FIPS 180-4), for short fingerprints of the delivered frames.
std::string Sha1Hex(const uint8_t* data, size_t n) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<uint8_t> m(data, data + n);
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    const uint64_t bits = uint64_t(n) * 8;
    for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (8 * i)));
    auto rol = [](uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(m[off + 4 * i]) << 24 | uint32_t(m[off + 4 * i + 1]) << 16 |
                   uint32_t(m[off + 4 * i + 2]) << 8 | m[off + 4 * i + 3];
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            const uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rol(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    char hex[41];
    for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return hex;
}

template <int C>
void OnFrame(int32_t key, int32_t sub, uint32_t id, const uint8_t* frame, int32_t received, int32_t length) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long mono = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    const std::string sha = Sha1Hex(frame, received > 0 ? size_t(received) : 0);
    Say("frame copy=%d key=%d sub=%d id=%u received=%d length=%d sha1=%s mono=%lld", C, key, sub, id, received,
        length, sha.c_str(), mono);
}

long long MonoMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The process's thread ids, to tell which copy a traced line came from.
std::set<long> TaskIds() {
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
        closedir(d);
    }
    return ids;
}

// Standard output runs through a pipe; every line goes on unchanged, and the handler's
// init-message lines are repeated with the copy they belong to.
class InitLines {
public:
    ~InitLines() { Finish(); }
    void Start() {
        int fds[2];
        out_ = dup(1);
        if (out_ < 0 || pipe(fds) != 0) return;
        std::fflush(stdout);
        dup2(fds[1], 1);
        close(fds[1]);
        in_ = fds[0];
        thread_ = std::thread([this] { Run(); });
    }
    // Threads that appeared while copy c started belong to it.
    void Own(const std::set<long>& before, int c) {
        std::lock_guard guard(lock_);
        for (long id : TaskIds())
            if (!before.count(id)) copyOf_[id] = c;
    }
    void Finish() {
        if (!thread_.joinable()) return;
        std::fflush(stdout);
        dup2(out_, 1);  // the pipe's last writer goes: the reader sees its end
        thread_.join();
        close(in_);
    }

private:
    void Run() {
        FILE* in = fdopen(in_, "r");
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while (in && (n = getline(&line, &cap, in)) > 0) {
            Write(line, size_t(n));
            Repeat(std::string(line, size_t(n)));
        }
        std::free(line);
        if (in) fclose(in);
        in_ = -1;
    }
    void Write(const char* text, size_t n) {
        while (n > 0) {
            const ssize_t w = write(out_, text, n);
            if (w <= 0) return;
            text += w;
            n -= size_t(w);
        }
    }
    void Repeat(const std::string& line) {
        const bool reset = line.find("[EventHandler]init msg reset") != std::string::npos;
        const size_t at = line.find("[EventHandler]init msg appended in peer event handler, msg len ");
        if (!reset && at == std::string::npos) return;
        const size_t thr = line.find("(thr ");
        long tid = thr == std::string::npos ? -1 : std::atol(line.c_str() + thr + 5);
        int copy = -1;
        {
            std::lock_guard guard(lock_);
            auto it = copyOf_.find(tid);
            if (it != copyOf_.end()) copy = it->second;
        }
        char head[160];
        if (reset) {
            const int k = std::snprintf(head, sizeof head, "init copy=%d reset mono=%lld\n", copy, MonoMs());
            Write(head, size_t(k));
            return;
        }
        const char* p = line.c_str() + at + std::strlen("[EventHandler]init msg appended in peer event handler, msg len ");
        const unsigned len = unsigned(std::strtoul(p, nullptr, 10));
        const size_t open = line.find(", msg \"", at);
        std::string text;
        if (open != std::string::npos) {
            text = line.substr(open + 7);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (!text.empty() && text.back() == '"') text.pop_back();
        }
        const std::string sha = Sha1Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        const int k = std::snprintf(head, sizeof head, "init copy=%d piece len=%u sha1=%s mono=%lld msg=", copy, len,
                                    sha.c_str(), MonoMs());
        Write(head, size_t(k));
        text += "\n";
        Write(text.data(), text.size());
    }

    int out_ = -1, in_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::map<long, int> copyOf_;
};

template <int... I>
constexpr std::array<PeerFrameCallback, sizeof...(I)> MakeCallbacks(std::integer_sequence<int, I...>) {
    return {&OnFrame<I>...};
}
constexpr auto kCallbacks = MakeCallbacks(std::make_integer_sequence<int, kMaxCopies>());

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(item);
    return out;
}

const std::string& Pick(const std::vector<std::string>& list, int i) {
    return list[std::min(size_t(i), list.size() - 1)];
}

struct Copy {
    const PeerFunctionTable* table = nullptr;
    bool live = false;
    bool started = false;
};

int Usage() {
    std::fprintf(stderr, "usage: peer_driver --copies N --channel NAME[,..] --tracker HOST:PORT --key K[,..]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int copies = 1;
    bool hold = false;
    std::vector<std::string> channels, keys;
    std::string tracker;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--copies") copies = std::atoi(argv[i + 1]);
        else if (opt == "--channel") channels = Split(argv[i + 1]);
        else if (opt == "--tracker") tracker = argv[i + 1];
        else if (opt == "--key") keys = Split(argv[i + 1]);
        else if (opt == "--hold") hold = std::atoi(argv[i + 1]) != 0;
        else return Usage();
    }
    const size_t colon = tracker.rfind(':');
    if (copies < 1 || copies > kMaxCopies || channels.empty() || keys.empty() || colon == std::string::npos)
        return Usage();
    const std::string host = tracker.substr(0, colon);
    const int port = std::atoi(tracker.c_str() + colon + 1);

    if (tav::ProfileGetString("Peer", "MeasureHost", "", "TavMusic.ini").empty() &&
        !tav::ProfileWriteString("Peer", "MeasureHost", "127.0.0.1", "TavMusic.ini")) {
        std::fprintf(stderr, "cannot write TavMusic.ini in the working folder\n");
        return 1;
    }
    // Its thread is counted in "threads start" as in "after".
    InitLines initLines;
    initLines.Start();
    Say("threads start=%d", tavtest::SettledThreadCount());
    CVelaMusicLibsManager loader;
    std::vector<Copy> all(static_cast<size_t>(copies));
    auto start_copy = [&](int c, int init) {
        Copy& copy = all[size_t(c)];
        const int32_t key = std::atoi(Pick(keys, c).c_str());
        const long long startMono = MonoMs();
        const std::set<long> before = TaskIds();
        const int start = copy.table->PeerStart(Pick(channels, c).c_str(), host.c_str(), port);
        initLines.Own(before, c);
        const int add = copy.table->PeerAddStream(key);
        copy.table->PeerSetOutRateLimit(160);
        copy.started = true;
        Say("copy %d init=%d start=%d add=%d key=%d channel=%s", c, init, start, add, key, Pick(channels, c).c_str());
        Say("started copy=%d mono=%lld", c, startMono);
    };
    for (int c = 0; c < copies; ++c) {
        auto entry = loader.LoadLib(kVelaLibPeer);
        if (!entry) {
            std::fprintf(stderr, "cannot load TavPeer copy %d from %s\n", c, loader.PeerSource().c_str());
            return 1;
        }
        Copy& copy = all[size_t(c)];
        copy.table = entry->TableAs<PeerFunctionTable>();
        const int init = copy.table->PeerInit(kCallbacks[size_t(c)]);
        copy.live = true;
        if (hold) Say("copy %d loaded init=%d", c, init);
        else start_copy(c, init);
    }
    Say("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream ss(line);
        std::string cmd;
        int c = -1;
        long value = 0;
        ss >> cmd >> c;
        if (c < 0 || c >= copies) {
            Say("bad command: %s", line.c_str());
            continue;
        }
        Copy& copy = all[size_t(c)];
        const PeerFunctionTable* t = copy.table;
        if (cmd == "start" && copy.live && !copy.started) {
            start_copy(c, 0);
        } else if (cmd == "uninit") {
            Say("uninit %d result=%d", c, t->PeerUninit());
            copy.live = false;
        } else if (cmd == "stop") {
            Say("stop %d result=%d", c, t->PeerStop());
        } else if (cmd == "add" && (ss >> value)) {
            Say("add %d result=%d", c, t->PeerAddStream(int32_t(value)));
        } else if (cmd == "remove" && (ss >> value)) {
            Say("remove %d result=%d", c, t->PeerRemoveStream(int32_t(value)));
        } else if (cmd == "count") {
            Say("count %d packets=%d", c, t->PeerTakePacketCount());
        } else if (cmd == "rate" && (ss >> value)) {
            t->PeerSetOutRateLimit(int32_t(value));
            Say("rate %d kbps=%ld", c, value);
        } else {
            Say("bad command: %s", line.c_str());
        }
    }

    const int before = tavtest::SettledThreadCount();
    std::vector<std::thread> stoppers;
    for (Copy& copy : all)
        if (copy.live) stoppers.emplace_back([&copy] { copy.table->PeerUninit(); });
    for (auto& t : stoppers) t.join();
    Say("threads before=%d after=%d", before, tavtest::SettledThreadCount());
    initLines.Finish();
    return 0;
}
