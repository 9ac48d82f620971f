// The resumable downloader against nginx and a misbehaving Python server.
#include "client/room/DownloadFileBase.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "tests/NginxServer.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for every wait. The throttled 1 MiB file takes about four seconds at 250 KB/s.
constexpr int kLimitMs = 60000;

// Checks done every 10 ms. Returns false once the time has passed, so the ASSERT around it fails
// instead of hanging.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = kLimitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts every occurrence by searching again from one byte past each hit.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Output of a command built from our own paths only.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string Md5(const std::string& path) {
    std::string out = Shell("md5sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

// The record's four numbers, read by Python's struct.
std::string RecordNumbers(const std::string& path) {
    // Reads the first 16 bytes as four little-endian 32-bit numbers and the rest as UTF-16LE text
    // with trailing zero characters stripped. It prints the file length, the four numbers and the
    // URL on one line.
    return Shell("python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
               "print(len(d), *struct.unpack('<4I', d[:16]), d[16:].decode('utf-16-le').rstrip(chr(0)))\" '" +
               path + "'");
}

class Downloads : public ::testing::Test {
protected:
    // Serves big.bin (1 MiB of seeded random bytes), its first 70,000 bytes as small.bin, and an
    // empty file. nginx serves them directly, under /slow/ at 250 KB/s, and under /norange/ at the
    // same rate with ranges ignored.
    void SetUp() override {
        char templ[] = "/tmp/tav-dl-XXXXXX";
        dir = mkdtemp(templ);
        served = dir + "/served";
        out = dir + "/out";
        fs::create_directories(served);
        fs::create_directories(out);
        std::mt19937 random(7);
        std::string big(1 << 20, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        std::ofstream(served + "/big.bin", std::ios::binary) << big;
        std::ofstream(served + "/small.bin", std::ios::binary) << big.substr(0, 70000);
        std::ofstream(served + "/empty.bin", std::ios::binary);
        std::string locations = "location /slow/ { alias " + served + "/; limit_rate 250k; }\n" +
                                "location /norange/ { alias " + served + "/; max_ranges 0; limit_rate 250k; }\n";
        // Each log line records URI, status, Range and the X-Tok header, so tests can check both
        // the range asked and that the custom header was sent.
        ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, served, locations,
                                "$uri $status \\\"$http_range\\\" \\\"$http_x_tok\\\""));
    }
    void TearDown() override {
        // Ends the helper server and waits up to 10 s for it, so it does not outlive the test.
        if (python > 0) {
            kill(python, SIGTERM);
            int code;
            tav::WaitProcess(python, 10000, &code);
        }
        nginx.Stop();
        fs::remove_all(dir);
    }
    // The helper writes its port to a file. The wait also ends if the process has already exited;
    // the port then stays 0, and the callers' ASSERT_GT fails.
    int StartPython() {
        std::string portFile = dir + "/py.port";
        python = tav::Spawn(PYTHON_PROGRAM, {DOWNLOAD_SERVER, "--root", served, "--log", dir + "/py.log",
                                             "--port-file", portFile});
        int port = 0;
        WaitFor([&] {
            std::ifstream in(portFile);
            int code;
            return (in >> port) || tav::WaitProcess(python, 0, &code);
        });
        return port;
    }
    // Waits until the state is no longer 1.
    bool WaitEnd(CDownloadFileBase& d) { return WaitFor([&] { return d.GetState() != 1; }); }
    // A finished download leaves only the target, byte-identical to the source. Both the .download
    // partial and the .info record must be gone.
    void ExpectCompleteCopy(const std::string& target, const std::string& source) {
        EXPECT_TRUE(fs::exists(target));
        EXPECT_EQ(Md5(target), Md5(served + "/" + source));
        EXPECT_FALSE(fs::exists(target + ".download"));
        EXPECT_FALSE(fs::exists(target + ".info"));
    }

    std::string dir, served, out;
    tavtest::NginxServer nginx;
    pid_t python = -1;
};

TEST_F(Downloads, FreshEmptyAndExistingTargets) {
    {
        CDownloadFileBase d;
        // The header text holds an empty line and a line without a colon. The download must still
        // succeed, and the log must show X-Tok sent as "ok".
        ASSERT_TRUE(d.Start("1", out + "/big.bin", nginx.Url("/big.bin"), "X-Tok: ok\r\n\r\nno colon here\r\n"));
        ASSERT_TRUE(WaitEnd(d));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
        EXPECT_EQ(d.GetPercent(), 100);
        d.Stop();
        ExpectCompleteCopy(out + "/big.bin", "big.bin");
        EXPECT_NE(nginx.AccessLog().find("/big.bin 206 \"bytes=0-\" \"ok\""), std::string::npos) << nginx.AccessLog();
    }
    {
        CDownloadFileBase d;
        // An empty file still completes: it leaves a zero-length target and no record.
        ASSERT_TRUE(d.Start("2", out + "/empty.bin", nginx.Url("/empty.bin"), ""));
        ASSERT_TRUE(WaitEnd(d));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
        d.Stop();
        EXPECT_TRUE(fs::exists(out + "/empty.bin"));
        EXPECT_EQ(fs::file_size(out + "/empty.bin"), 0u);
        EXPECT_FALSE(fs::exists(out + "/empty.bin.info"));
    }
    {
        // An existing target: nothing is fetched and the leftovers go.
        std::ofstream(out + "/small.bin.download") << "old";
        std::ofstream(out + "/small.bin.info") << "old";
        std::ofstream(out + "/small.bin") << "already here";
        CDownloadFileBase d;
        // An existing target makes Start return false with the state already kComplete. Stale
        // leftovers are removed, and nginx is never asked for the file.
        EXPECT_FALSE(d.Start("3", out + "/small.bin", nginx.Url("/small.bin"), ""));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
        EXPECT_FALSE(fs::exists(out + "/small.bin.download"));
        EXPECT_FALSE(fs::exists(out + "/small.bin.info"));
        EXPECT_EQ(nginx.AccessLog().find("/small.bin"), std::string::npos);
    }
}

// Stopped at about 40 %, started again: the rest comes with a Range request. A server that
// ignores ranges (max_ranges 0) answers 200, and the file is then written from its start.
TEST_F(Downloads, StopAndStartAgainResumes) {
    struct Case {
        const char* path;
        const char* resumedStatus;
    } cases[] = {{"/slow/big.bin", " 206 "}, {"/norange/big.bin", " 200 "}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // &c - cases is the case index, 0 or 1, so each case writes its own target.
        std::string target = out + "/big" + std::to_string(&c - cases) + ".bin";
        uint32_t done = 0;
        {
            CDownloadFileBase d;
            ASSERT_TRUE(d.Start("4", target, nginx.Url(c.path), ""));
            // The 250 KB/s limit of both locations makes the 40 % point reachable well before the
            // end.
            ASSERT_TRUE(WaitFor([&] { return d.GetPercent() >= 40; }));
            d.Stop();
            EXPECT_EQ(d.GetState(), CDownloadFileBase::kStopped);
            done = d.Done();
            EXPECT_LT(done, 1u << 20);
        }
        // 8208 bytes, total, range start, range end, bytes done, then the URL.
        EXPECT_EQ(RecordNumbers(target + ".info"), "8208 1048576 0 1048575 " + std::to_string(done) + " " +
                                                       nginx.Url(c.path) + "\n");
        // The partial file is already full length, 1,048,576 bytes, although only part of it has
        // been fetched.
        EXPECT_EQ(fs::file_size(target + ".download"), 1u << 20);
        CDownloadFileBase d;
        ASSERT_TRUE(d.Start("4", target, "", ""));  // the URL from the record
        ASSERT_TRUE(WaitEnd(d));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
        d.Stop();
        ExpectCompleteCopy(target, "big.bin");
        // Both cases resume from the stopped byte count. /slow/ honours the range with 206, while
        // /norange/ answers 200, and the log still shows the Range header sent.
        std::string expected = std::string(c.path) + c.resumedStatus + "\"bytes=" + std::to_string(done) + "-1048575\"";
        EXPECT_NE(nginx.AccessLog().find(expected), std::string::npos) << nginx.AccessLog();
    }
}

TEST_F(Downloads, ACutBodyIsRetriedFromTheBytesWritten) {
    int port = StartPython();
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    CDownloadFileBase d;
    ASSERT_TRUE(d.Start("5", out + "/small.bin", base + "/cut/30000/small.bin", ""));
    ASSERT_TRUE(WaitEnd(d));
    EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
    d.Stop();
    ExpectCompleteCopy(out + "/small.bin", "small.bin");
    // The helper's log must show a first request from 0, then one for 30000-69999. The retry
    // therefore asked only for the bytes not yet written, up to the last byte of small.bin.
    std::string log = ReadText(dir + "/py.log");
    EXPECT_NE(log.find("/cut/30000/small.bin \"bytes=0-\"\n/cut/30000/small.bin \"bytes=30000-69999\""),
              std::string::npos)
        << log;
}

TEST_F(Downloads, AnswersThatCannotChangeFailAndStopEndsEverythingAtOnce) {
    int port = StartPython();
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Not there, gone, or without a length: asked once, then the download has failed.
    const char* permanent[] = {"/missing", "/gone", "/nolength/small.bin"};
    for (const char* path : permanent) {
        SCOPED_TRACE(path);
        std::string target = out + "/p" + std::to_string(&path - permanent) + ".bin";
        CDownloadFileBase d;
        // A short pause means any retry of these answers would show up as a second request within
        // the test.
        d.retryWaitMs = 50;
        ASSERT_TRUE(d.Start("6", target, base + path, ""));
        ASSERT_TRUE(WaitEnd(d));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kFailed);
        d.Stop();
        EXPECT_EQ(Count(ReadText(dir + "/py.log"), std::string(path) + " "), 1u);
        EXPECT_FALSE(fs::exists(target));
    }
    {
        // A busy server is asked again and again, the pause doubling up to its limit:
        // 50, 100, then 100 ms six times.
        CDownloadFileBase d;
        d.retryWaitMs = 50;
        d.maxRetryWaitMs = 100;
        ASSERT_TRUE(d.Start("7", out + "/b.bin", base + "/busy", ""));
        auto requests = [&] { return Count(ReadText(dir + "/py.log"), "/busy "); };
        ASSERT_TRUE(WaitFor([&] { return requests() >= 1; }));
        auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitFor([&] { return requests() >= 9; }));
        auto spent = std::chrono::steady_clock::now() - first;
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kRunning);
        d.Stop();
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kStopped);
        EXPECT_FALSE(fs::exists(out + "/b.bin"));
        // At least the growing pauses (750 ms); far less than pauses that never stop
        // doubling (12.75 s).
        EXPECT_GE(spent, std::chrono::milliseconds(730));
        EXPECT_LT(spent, std::chrono::milliseconds(6000));
    }
    {
        // Stop while the server holds the body back.
        CDownloadFileBase d;
        ASSERT_TRUE(d.Start("8", out + "/c.bin", base + "/stall/5000/small.bin", ""));
        // Waits until 5000 bytes are written. Stop must then return within 3 s, leaving kStopped
        // and a record counting exactly those 5000 bytes.
        ASSERT_TRUE(WaitFor([&] { return d.Done() >= 5000; }));
        auto start = std::chrono::steady_clock::now();
        d.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kStopped);
        // The first 23 characters are exactly "8208 70000 0 69999 5000": record length, total,
        // range 0-69999 and bytes done, without the URL.
        EXPECT_EQ(RecordNumbers(out + "/c.bin.info").substr(0, 23), "8208 70000 0 69999 5000");
    }
}

// A disk that fills up mid-download: a 1 MiB file into a 256 KiB tmpfs, mounted in a
// private mount namespace by a child process. The download fails, the target is never
// made, and the record counts exactly the bytes that are on disk.
TEST_F(Downloads, AFullDiskFailsTheDownloadAndTheRecordMatchesTheDisk) {
    // unshare(CLONE_NEWNS) and mounting a tmpfs need root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a private namespace";
    std::string report = dir + "/report";
    std::string source = served + "/big.bin";
    std::string url = nginx.Url("/big.bin");
    // The child runs the download inside its own mount namespace, so the small tmpfs is seen only
    // there. It reports through a text file and ends with _exit, which runs no exit handlers in
    // the forked copy of the test process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream result(report);
        std::string small = dir + "/small-disk";
        fs::create_directories(small);
        // Making / recursively private keeps the tmpfs mount from propagating back to the parent's
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tavfull", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
            result << "skip " << std::strerror(errno) << "\n";
            _exit(0);
        }
        std::string target = small + "/big.bin";
        int state;
        uint32_t total;
        {
            CDownloadFileBase d;
            d.Start("10", target, url, "");
            while (d.GetState() == CDownloadFileBase::kRunning) usleep(10000);
            state = d.GetState();
            total = d.Total();
            d.Stop();
        }
        std::string numbers = RecordNumbers(target + ".info");
        std::istringstream fields(numbers);
        uint32_t size = 0, recTotal = 0, start = 0, end = 0, done = 0;
        fields >> size >> recTotal >> start >> end >> done;
        std::string partial = ReadText(target + ".download");
        std::string original = ReadText(source);
        // The first done bytes of the partial must equal the source. A record that counted bytes
        // which never reached the disk would fail here.
        bool same = done <= partial.size() && partial.compare(0, done, original, 0, done) == 0;
        // Nothing was written past the bytes counted.
        bool restEmpty = partial.find_first_not_of('\0', done) == std::string::npos;
        result << "state " << state << "\ntarget " << fs::exists(target) << "\ntotal " << total << "\nrecord "
               << size << " " << recTotal << "\ndone below total " << (done > 0 && done < recTotal)
               << "\ndone bytes on disk " << same << "\nrest never written " << restEmpty << "\n";
        result.close();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = ReadText(report);
    if (text.rfind("skip ", 0) == 0) GTEST_SKIP() << "no private tmpfs: " << text;
    // The report the parent expects: state 3, no target, the total taken from the server, a full
    // 8208-byte record, and a done count strictly between 0 and the total.
    EXPECT_EQ(text, "state 3\ntarget 0\ntotal 1048576\nrecord 8208 1048576\ndone below total 1\n"
                    "done bytes on disk 1\nrest never written 1\n");
}

// A process killed in the middle of the body, three times: each new start asks for the
// rest from the byte the record holds, and the file ends up whole.
TEST_F(Downloads, KilledProcessesResumeWithoutACorruptByte) {
    std::string target = out + "/big.bin";
    std::string url = nginx.Url("/slow/big.bin");
    std::vector<uint32_t> resumedAt;
    // Each round kills the child once its record shows at least point bytes done, and keeps the
    // done value the next start must resume from.
    for (uint32_t point : {200000u, 500000u, 800000u}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CDownloadFileBase d;
            d.Start("9", target, url, "");
            while (d.GetState() == 1) usleep(10000);
            _exit(0);
        }
        bool reached = WaitFor([&] {
            std::string record = ReadText(target + ".info");
            // Only a full 8208-byte record is read. Bytes 12 to 15 hold the fourth number, the
            // done count, in little-endian order.
            if (record.size() != 8208) return false;
            auto* p = reinterpret_cast<const unsigned char*>(record.data());
            // p[15] is widened to uint32_t before the shift by 24, so a set top bit does not
            // overflow a signed int.
            uint32_t done = p[12] | p[13] << 8 | p[14] << 16 | uint32_t{p[15]} << 24;
            return done >= point;
        });
        // SIGKILL runs none of the downloader's stop code, so the record on disk is whatever it
        // last wrote.
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        ASSERT_TRUE(reached);
        std::string numbers = RecordNumbers(target + ".info");
        std::istringstream fields(numbers);
        uint32_t size, total, start, end, done;
        fields >> size >> total >> start >> end >> done;
        resumedAt.push_back(done);
    }
    CDownloadFileBase d;
    ASSERT_TRUE(d.Start("9", target, url, ""));
    ASSERT_TRUE(WaitEnd(d));
    EXPECT_EQ(d.GetState(), CDownloadFileBase::kComplete);
    d.Stop();
    ExpectCompleteCopy(target, "big.bin");
    std::string log = nginx.AccessLog();
    // Each kill point must appear in the log as the start of a resumed range that ends at byte
    // 1048575.
    for (uint32_t at : resumedAt)
        EXPECT_NE(log.find("\"bytes=" + std::to_string(at) + "-1048575\""), std::string::npos) << at << "\n" << log;
}

// A 206 answer continues the partial file only when its range is a real one, read digit by
// digit: a sign, a space, a number past 64 bits or a range outside the file is refused.
TEST(DownloadLeftovers, ALinkAtTheRecordOrPartialNameIsNotWrittenThrough) {
    // Either the record name or the partial name is made a symbolic link to a file outside the
    // download folder. Start must fail with kFailed, and that file must still hold "outside".
    char templ[] = "/tmp/tav-dl-XXXXXX";
    const std::string dir = mkdtemp(templ);
    std::ofstream(dir + "/victim") << "outside";
    for (const char* name : {"/out/s.zip.info", "/out/s.zip.download"}) {
        fs::remove_all(dir + "/out");
        fs::create_directories(dir + "/out");
        fs::create_symlink(dir + "/victim", dir + name);
        CDownloadFileBase d;
        EXPECT_FALSE(d.Start("s", dir + "/out/s.zip", "http://127.0.0.1:1/s.zip", "")) << name;
        EXPECT_EQ(d.GetState(), CDownloadFileBase::kFailed) << name;
        d.Stop();
        EXPECT_EQ(ReadText(dir + "/victim"), "outside") << name;
    }
    fs::remove_all(dir);
}

TEST(ContentRange, OnlyRealRangesAreAccepted) {
    struct Case {
        const char* text;
        bool accepted;
        uint64_t first, total;
    };
    // 18446744073709551614 is 2^64 minus 2, the largest total accepted here, while 2^64 itself
    // overflows and is refused. The range is refused if first exceeds last, if last is not below
    // the total, or if it has a sign, an extra space, trailing text, "*" or no total.
    const Case cases[] = {
        {"bytes 512-1023/1024", true, 512, 1024},
        {"bytes 0-0/1", true, 0, 1},
        {"bytes 0-18446744073709551613/18446744073709551614", true, 0, 18446744073709551614ull},
        {"bytes 100-50/200", false, 0, 0},
        {"bytes 0-99/99", false, 0, 0},
        {"bytes 18446744073709551615-0/18446744073709551615", false, 0, 0},
        {"bytes 0-1/18446744073709551616", false, 0, 0},
        {"bytes -1-0/100", false, 0, 0},
        {"bytes +1-2/100", false, 0, 0},
        {"bytes  1-2/100", false, 0, 0},
        {"bytes 1- 2/100", false, 0, 0},
        {"bytes 1-2/100x", false, 0, 0},
        {"bytes */1024", false, 0, 0},
        {"bytes 1-2", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at 7, so the comparison shows the parser wrote both values in every
        // accepted case.
        uint64_t first = 7, total = 7;
        EXPECT_EQ(tav::ParseContentRange(c.text, &first, &total), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(std::make_pair(first, total), std::make_pair(c.first, c.total)) << c.text;
        }
    }
}

}  // namespace
