// What the client log's key mask costs a line: each line written by the running log
// (CVelaTavBaseLog::WriteLog with "%s", masked) beside the same line written the same way with
// no mask (the same formatting, line, UTF-16 text, write and flush into a file of the same
// folder). The two alternate, and each figure is the median of the runs.
//
//   log_mask_bench [--runs N]
//
// Lines: an 80-byte line, 8 KB of plain text, the logged movie request of a 1000-song download
// list, and 280 KB of repeated "authid=". Targets: a line that names no key within 1.25x of
// the unmasked write; the repeated "authid=" within 3x.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/VelaTavBaseLog.h"
#include "common/TextConv.h"

namespace fs = std::filesystem;

namespace {

// The log's own steps for one line, without the mask.
class PlainLog {
public:
    explicit PlainLog(const std::string& path) : file_(std::fopen(path.c_str(), "wbe")) {}
    ~PlainLog() {
        if (file_) std::fclose(file_);
    }
    int WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        char small[512];
        int n = std::vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        std::string text;
        if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
            text.assign(small, static_cast<size_t>(n));
        } else if (n >= 0) {
            text.assign(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<size_t>(n));
        }
        va_end(args);
        std::string body(text);
        std::lock_guard lock(lock_);
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[64];
        size_t len = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        std::string line =
            "[" + std::string(stamp, len) + "][" + tag_ + "][" + std::to_string(line_++) + "][" + body + "]";
        std::string bytes = tav::Utf8ToUtf16LeBytes(line + "\r\n");
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::fflush(file_);
        return static_cast<int>(bytes.size() / 2);
    }

private:
    std::FILE* file_;
    std::mutex lock_;
    std::string tag_ = "TavMusicVelaApp";
    uint32_t line_ = 0;
};

// The movie's call that hands a download list of count songs to the client, as the room view
// logs it.
std::string MovieRequest(int count) {
    std::string list = "&lt;musiclist&gt;";
    char song[512];
    for (int i = 0; i < count; ++i) {
        std::snprintf(song, sizeof song,
                      "&lt;music&gt;&lt;musicid&gt;m%06d&lt;/musicid&gt;"
                      "&lt;musicname&gt;月亮代表我的心 %04d&lt;/musicname&gt;"
                      "&lt;isgrade&gt;1&lt;/isgrade&gt;&lt;status&gt;-1&lt;/status&gt;&lt;url&gt;m%06d.zip&lt;/url&gt;"
                      "&lt;/music&gt;",
                      i, i, i);
        list += song;
    }
    list += "&lt;/musiclist&gt;";
    return "==[request]:<invoke name=\"TavAppDownloadMusicFile\" returntype=\"xml\"><arguments><string>" + list +
           "</string></arguments></invoke>======\r\n";
}

std::string Repeated(const std::string& piece, size_t size) {
    std::string out;
    while (out.size() + piece.size() <= size) out += piece;
    return out;
}

std::string PlainText(size_t size) {
    const std::string words =
        "The room movie asked for the list of songs on this computer, and the download manager "
        "answered with what it has; the singer then picked a song from the list. ";
    return Repeated(words, size);
}

double Micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* name;
    std::string line;
    double target;  // masked / unmasked at most
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    const fs::path dir = fs::temp_directory_path() / ("tav-log-mask-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string home = fs::current_path().string();
    fs::current_path(dir);

    std::vector<Case> cases = {
        {"80-byte line", "[FUNCS]TavAppMicrophoneOpen index 9: seed 2003409 started after 1 try, send thread on", 1.25},
        {"8 KB of plain text", PlainText(8 * 1024), 1.25},
        {"movie request, 1000 songs", MovieRequest(1000), 1.25},
        {"280 KB of \"authid=\"", Repeated("authid=", 280 * 1024), 3.0},
    };
    cases[0].line.resize(80, '.');

    std::printf("%-28s %9s %13s %13s %7s %7s\n", "line", "bytes", "unmasked us", "masked us", "ratio", "target");
    bool met = true;
    {
        CVelaTavBaseLog log;
        if (!log.InitLog(false)) {
            std::fprintf(stderr, "the log does not open in %s\n", dir.c_str());
            return 2;
        }
        PlainLog plain((dir / "plain.log").string());
        for (const Case& c : cases) {
            // Enough runs for about a second of each, at least 15.
            int n = runs;
            if (n <= 0) {
                auto t0 = std::chrono::steady_clock::now();
                log.WriteLog("%s", c.line.c_str());
                const double once = std::max(1.0, Micros(std::chrono::steady_clock::now() - t0));
                n = std::clamp(static_cast<int>(1e6 / once), 15, 2000);
            }
            std::vector<double> masked, unmasked;
            for (int i = 0; i < n; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                plain.WriteLog("%s", c.line.c_str());
                auto t1 = std::chrono::steady_clock::now();
                log.WriteLog("%s", c.line.c_str());
                auto t2 = std::chrono::steady_clock::now();
                unmasked.push_back(Micros(t1 - t0));
                masked.push_back(Micros(t2 - t1));
                // The files keep no data: the next lines land past a hole.
                fs::resize_file(log.FileName(), 0);
                fs::resize_file(dir / "plain.log", 0);
            }
            const double u = Median(unmasked), m = Median(masked), ratio = m / u;
            met = met && ratio <= c.target;
            std::printf("%-28s %9zu %13.1f %13.1f %7.2f %7.2f%s\n", c.name, c.line.size(), u, m, ratio, c.target,
                        ratio <= c.target ? "" : "  over");
        }
    }
    fs::current_path(home);
    fs::remove_all(dir);
    std::printf(met ? "every target met\n" : "a target is missed\n");
    return met ? 0 : 1;
}
