// The update download agent against a Python HTTP server.
#include <zlib.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "client/tests/AppTestSupport.h"
#include "platform/PatchAgent.h"

using namespace apptest;
using tav::PatchAgent;

namespace {

// Formats zlib's CRC-32 as lowercase hex without leading zeros, so 0x0000abcd prints as "abcd".
// This is the form compared in the index and the manifest.
std::string Crc(const std::string& data) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%lx",
                  crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
    return buf;
}

// Builds one index entry: path, byte size and CRC, separated by tabs and ended by a newline. For
// example, "a.txt" with "content" gives "a.txt\t7\t<crc>\n".
std::string IndexLine(const std::string& name, const std::string& data) {
    return name + "\t" + std::to_string(data.size()) + "\t" + Crc(data) + "\n";
}

// The callbacks are plain functions: they record into these.
std::mutex g_mutex;
// Written by the callbacks and read by the test, always under g_mutex, since the test polls them
// while a download runs.
std::vector<int32_t> g_progress;
std::vector<int32_t> g_finished;

int32_t Progress(int32_t percent) {
    std::lock_guard lock(g_mutex);
    g_progress.push_back(percent);
    return 0;
}
int32_t Finished(int32_t result) {
    std::lock_guard lock(g_mutex);
    g_finished.push_back(result);
    return 0;
}

class PatchAgentTest : public ::testing::Test {
protected:
    // install stands for the local installation and service is the directory the server publishes.
    // The port comes back through a port file and must be positive before any test body runs. The
    // globals are cleared because they outlive each test.
    void SetUp() override {
        root = MakeTempDir("patch");
        install = root + "/install";
        service = root + "/service";
        fs::create_directories(install);
        fs::create_directories(service);
        port = StartUpdateServer(server, service, root + "/port");
        ASSERT_GT(port, 0);
        std::lock_guard lock(g_mutex);
        g_progress.clear();
        g_finished.clear();
    }
    void TearDown() override {
        server.Stop();
        fs::remove_all(root);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // index accumulates, so update.lst is rewritten with every entry published so far.
    void Publish(const std::string& name, const std::string& data) {
        WriteFile(service + "/" + name, data);
        index += IndexLine(name, data);
        WriteFile(service + "/update.lst", index);
    }
    std::vector<int32_t> FinishedCalls() {
        std::lock_guard lock(g_mutex);
        return g_finished;
    }

    std::string root, install, service, index;
    Child server;
    int port = 0;
};

TEST_F(PatchAgentTest, DownloadsChangedFilesAndWritesTheManifest) {
    std::string big(300000, 'x');
    // Each byte is i * 7 truncated to a char, so the 300000 bytes are not one repeated value.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    Publish("TavMusic", "new program");
    Publish("Skin/Default/Skin.xml", "<skin/>");
    Publish("BMP/big picture.bmp", big);
    Publish("same.txt", "unchanged");
    // same.txt already matches its entry while TavMusic differs, so 3 of the 4 published files
    // need fetching.
    WriteFile(install + "/same.txt", "unchanged");
    WriteFile(install + "/TavMusic", "old program");

    PatchAgent agent(install);
    // The base URL is given without its final "/". The second agent below gets it with the slash,
    // and both must reach the same files.
    agent.setConfig(Url().substr(0, Url().size() - 1), &Finished, &Progress);  // without the final "/"
    int32_t count = -1, bytes = -1;
    float mb = -1;
    ASSERT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kOk);
    EXPECT_EQ(count, 3);
    // "new program" is 11 bytes and "<skin/>" is 7, so the total is 11 + 7 + 300000 = 300018.
    EXPECT_EQ(bytes, static_cast<int32_t>(11 + 7 + big.size()));
    // 300018 bytes is about 0.286 MB counted in 2^20 bytes and 0.300 in 10^6, so either unit
    // passes this bound.
    EXPECT_GT(mb, 0.28f);
    ASSERT_TRUE(agent.startdownload());
    // A second start on the same agent is refused.
    EXPECT_FALSE(agent.startdownload());
    ASSERT_TRUE(WaitFor([&] { return !FinishedCalls().empty(); }, tavtest::kHelperWaitMs));
    agent.Stop();
    // 1 is the success result here; the failure test below expects 0.
    EXPECT_EQ(FinishedCalls(), std::vector<int32_t>{1});
    {
        std::lock_guard lock(g_mutex);
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), 100);
        // Progress never goes down and ends at 100.
        EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
    }
    EXPECT_EQ(ReadFile(install + "/update/TavMusic"), "new program");
    EXPECT_EQ(ReadFile(install + "/update/Skin/Default/Skin.xml"), "<skin/>");
    EXPECT_EQ(ReadFile(install + "/update/BMP/big picture.bmp"), big);
    // Downloads land under update/, and the unchanged same.txt is not fetched.
    EXPECT_FALSE(fs::exists(install + "/update/same.txt"));
    // The installed files themselves are the updater's business.
    EXPECT_EQ(ReadFile(install + "/TavMusic"), "old program");

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((install + "/q507.tmp").c_str()));
    std::map<std::string, std::string> manifest;
    for (auto file : doc.child("updatefiles").children("file"))
        manifest[file.child_value("updatedir")] = file.child_value("crc");
    std::map<std::string, std::string> expected = {
        {"TavMusic", Crc("new program")}, {"Skin\\Default\\Skin.xml", Crc("<skin/>")}, {"BMP\\big picture.bmp", Crc(big)}};
    EXPECT_EQ(manifest, expected);

    // Once the files are in place nothing is left to do.
    for (auto& [dir, crc] : expected) {
        std::string name = dir;
        for (char& c : name) c = c == '\\' ? '/' : c;
        fs::create_directories(fs::path(install + "/" + name).parent_path());
        fs::copy_file(install + "/update/" + name, install + "/" + name, fs::copy_options::overwrite_existing);
    }
    PatchAgent again(install);
    again.setConfig(Url(), &Finished, &Progress);
    ASSERT_EQ(again.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kOk);
    EXPECT_EQ(count, 0);
    // With nothing to fetch, startdownload refuses to start.
    EXPECT_FALSE(again.startdownload());
}

TEST_F(PatchAgentTest, IndexLines) {
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {
        {"a/b.txt\t10\tdeadbeef", true},
        {"中文.txt\t0\t0", true},
        {"../TavMusic\t1\t1", false},
        {"a/../../x\t1\t1", false},
        {"/etc/passwd\t1\t1", false},
        {"a\\..\\x\t1\t1", false},
        {"a//b\t1\t1", false},
        {"./a\t1\t1", false},
        {"a/\t1\t1", false},
        {"c:x\t1\t1", false},
        {"a\t-1\t1", false},
        {"a\t1x\t1", false},
        {"a\t1\t123456789", false},
        {"a\t1\tzz", false},
        {"a\t1", false},
        {"a\t1\t1\textra", false},
    };
    // Per this table, only plain relative paths are accepted: no "..", leading "/", backslash,
    // empty or "." segment, trailing "/" or drive colon. The size must be plain decimal and not
    // negative, and the CRC hex of at most 8 digits. There must be exactly three fields.
    for (const auto& c : cases) {
        PatchAgent::Entry e;
        EXPECT_EQ(PatchAgent::ParseIndexLine(c.line, &e), c.ok) << c.line;
    }
}

TEST_F(PatchAgentTest, EscapingIndexIsRefusedAndNothingIsWritten) {
    Publish("good.txt", "fine");
    // The escaping entry carries the correct size and CRC of a real file at root, so only its path
    // is wrong. That one line refuses the whole index, and no update directory is created.
    index += "../outside.txt\t4\t" + Crc("evil") + "\n";
    WriteFile(service + "/update.lst", index);
    WriteFile(root + "/outside.txt", "evil");
    PatchAgent agent(install);
    agent.setConfig(Url(), &Finished, &Progress);
    int32_t count = -1, bytes = -1;
    float mb = -1;
    EXPECT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kBadIndex);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(agent.startdownload());
    EXPECT_FALSE(fs::exists(install + "/update"));
}

TEST_F(PatchAgentTest, FailuresAreReported) {
    int32_t count = 0, bytes = 0;
    float mb = 0;
    {
        PatchAgent agent(install);
        // Before setConfig the check reports kNotConfigured. After it, the server has no
        // update.lst yet, so the fetch fails.
        EXPECT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kNotConfigured);
        agent.setConfig(Url(), &Finished, &Progress);
        EXPECT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kFetchFailed);  // no index
    }
    // A file that differs from its index entry fails the download, and no manifest is left.
    Publish("a.txt", "content");
    // The index keeps the CRC of "content" while the server now serves "tampered". The check still
    // succeeds because it reads only the index, but the download must fail. It must also remove
    // the stale manifest planted just below.
    WriteFile(service + "/a.txt", "tampered");
    WriteFile(install + "/q507.tmp", "<updatefiles/>");
    PatchAgent agent(install);
    agent.setConfig(Url(), &Finished, &Progress);
    ASSERT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), PatchAgent::kOk);
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(agent.startdownload());
    ASSERT_TRUE(WaitFor([&] { return !FinishedCalls().empty(); }, tavtest::kHelperWaitMs));
    agent.Stop();
    EXPECT_EQ(FinishedCalls(), std::vector<int32_t>{0});
    EXPECT_FALSE(fs::exists(install + "/q507.tmp"));
}

TEST_F(PatchAgentTest, StopEndsAHungCheck) {
    // A listening socket that never answers.
    Child silent;
    // The helper writes its port to a .tmp file and renames it into place, so a reader never sees
    // a partial number. It then sleeps for 60 s without accepting a connection.
    ASSERT_TRUE(silent.Start(PYTHON_PROGRAM, {"-c",
                                              "import socket,sys,time\n"
                                              "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(5)\n"
                                              "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                                              "import os;os.replace(sys.argv[1]+'.tmp',sys.argv[1])\n"
                                              "time.sleep(60)\n",
                                              root + "/silent.port"}));
    int silentPort = 0;
    ASSERT_TRUE(tavtest::WaitHelperReady(silent.Pid(),
                                         [&] { return (silentPort = tavtest::ReadPortFile(root + "/silent.port")) > 0; }));
    PatchAgent agent(install);
    agent.setConfig("http://127.0.0.1:" + std::to_string(silentPort) + "/", &Finished, &Progress);
    std::atomic<int32_t> result{1};
    std::thread check([&] {
        int32_t count, bytes;
        float mb;
        result = agent.checkUpdateFile(&count, &bytes, &mb);
    });
    // The 300 ms gives the check thread time to connect and block waiting for an answer before
    // Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    agent.Stop();
    check.join();
    // Stop must end the check well inside 3 s, far short of the helper's 60 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result.load(), PatchAgent::kFetchFailed);
}

}  // namespace
