#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "common/TextConv.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

class InFolder : public testing::Test {
protected:
    void SetUp() override {
        old_ = tav::CurrentDirectory();
        dir_ = fs::temp_directory_path() / ("tav-client-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(tav::SetCurrentDirectory(dir_.string()));
    }
    void TearDown() override {
        tav::SetCurrentDirectory(old_);
        fs::remove_all(dir_);
    }
    static std::string ReadAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string old_;
    fs::path dir_;
};

bool Digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Line {
    std::string number, text;
};

// A log file's text as its lines "[14 digits][TavMusicVelaApp][number][text]\r\n"; none
// when any part of it is not such a line.
std::optional<std::vector<Line>> ParseLines(const std::string& all) {
    const std::string tag = "][TavMusicVelaApp][";
    std::vector<Line> lines;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find("\r\n", at);
        if (end == std::string::npos || end - at < 15 + tag.size() + 3 || all[at] != '[' ||
            !Digits(std::string_view(all).substr(at + 1, 14)) || all.compare(at + 15, tag.size(), tag) != 0 ||
            all[end - 1] != ']')
            return std::nullopt;
        size_t numberAt = at + 15 + tag.size();
        size_t numberEnd = all.find("][", numberAt);
        if (numberEnd == std::string::npos || numberEnd + 2 > end - 1 ||
            !Digits(std::string_view(all).substr(numberAt, numberEnd - numberAt)))
            return std::nullopt;
        lines.push_back({all.substr(numberAt, numberEnd - numberAt), all.substr(numberEnd + 2, end - 1 - numberEnd - 2)});
        at = end + 2;
    }
    return lines;
}

}  // namespace

TEST_F(InFolder, LogFileIsUtf16LeNumberedAndFlushedPerLine) {
    CVelaTavBaseLog log;
    EXPECT_EQ(log.WriteLog("%s", "before"), -1);
    ASSERT_TRUE(log.InitLog(false));
    EXPECT_TRUE(log.InitLog(false));
    EXPECT_EQ(GetCurrentLogFileName(), log.FileName());
    const std::string name = fs::path(log.FileName()).filename().string();
    EXPECT_EQ(fs::path(log.FileName()).parent_path(), dir_ / "log");
    EXPECT_TRUE(name.size() == 21 && name.rfind("TAV", 0) == 0 && Digits(name.substr(3, 14)) &&
                name.compare(17, 4, ".log") == 0)
        << name;

    EXPECT_GT(log.WriteLog("[FUNCS]room %d %s", 5, "房间"), 0);
    log.WriteText("100% sure %s");  // its own text, never a format
    log.AddSecret("ab12-SECRET");
    TavLog("[FLASH_LOG]key=%s", "ab12-SECRET");

    // Read while the log is still open: every line is already on disk.
    std::string bytes = ReadAll(log.FileName());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE") << "no byte-order mark";
    std::string text = tav::Utf16LeBytesToUtf8(bytes);
    std::optional<std::vector<Line>> lines = ParseLines(text);
    ASSERT_TRUE(lines) << text;
    std::vector<std::string> texts;
    for (size_t n = 0; n < lines->size(); ++n) {
        EXPECT_EQ((*lines)[n].number, std::to_string(n));
        texts.push_back((*lines)[n].text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Log Inited", "[FUNCS]room 5 房间", "100% sure %s",
                                               "[FLASH_LOG]key=***"}));
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// A room link's key is masked wherever the link stands in a line, before any key is known,
// whatever the spelling of its name and separators: in the file and on the terminal.
TEST_F(InFolder, RoomLinkKeysNeverReachTheLog) {
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"-d q507://Function=NewWin&RoomID=77&UserID=101&AuthID=KEY1", "-d q507://Function=NewWin&RoomID=77&UserID=101&AuthID=***"},
        {"-d \"q507://Function=NewWin&AuthID=KEY2&RoomID=77\"", "-d \"q507://Function=NewWin&AuthID=***&RoomID=77\""},
        {"Navigate URL [tavmc://Function=NewWin&AuthID=\"KEY3&x\"&RoomID=9]",
         "Navigate URL [tavmc://Function=NewWin&AuthID=\"***\"&RoomID=9]"},
        {"a AuthID=KEY4& b AuthID=KEY5", "a AuthID=***& b AuthID=***"},
        {"AuthID=", "AuthID=***"},
        // The name in any case.
        {"-d q507://Function=NewWin&RoomID=77&UserID=101&authid=KEY6", "-d q507://Function=NewWin&RoomID=77&UserID=101&authid=***"},
        {"AUTHID=KEY7&RoomID=1", "AUTHID=***&RoomID=1"},
        {"x aUtHiD=\"KEY8\" y", "x aUtHiD=\"***\" y"},
        // Separators percent-encoded, as a browser hands a link on; hex digits in either case;
        // encoded twice; an encoded quote; an encoded letter.
        {"q507://Function%3DNewWin%26RoomID%3D77%26AuthID%3DKEY9%26UserID%3D101",
         "q507://Function%3DNewWin%26RoomID%3D77%26AuthID%3D***%26UserID%3D101"},
        // A link spelled once reads "%2526" as an escaped '&' inside the key.
        {"Function%3dNewWin%26authid%3dKEY10%2526RoomID%3d77", "Function%3dNewWin%26authid%3d***"},
        {"go?u=q507%3A%2F%2FFunction%253DNewWin%2526AuthID%253DKEY11%2526RoomID%253D77",
         "go?u=q507%3A%2F%2FFunction%253DNewWin%2526AuthID%253D***%2526RoomID%253D77"},
        {"AuthID%3D%22KEY12%26x%22%26RoomID%3D9", "AuthID%3D%22***%22%26RoomID%3D9"},
        {"%41uthID=KEY13%20and more", "%41uthID=***"},
        // In markup and in script text.
        {"<string>Function=NewWin&amp;AuthID=KEY14&amp;RoomID=9</string>",
         "<string>Function=NewWin&amp;AuthID=***&amp;RoomID=9</string>"},
        {"<string>AuthID=&quot;KEY15&quot;&amp;RoomID=9</string>", "<string>AuthID=&quot;***&quot;&amp;RoomID=9</string>"},
        {"AuthID&#61;KEY16&#38;RoomID&#x3d;9", "AuthID&#61;***&#38;RoomID&#x3d;9"},
        // Read as it stands, the value starts with the script's backslash.
        {"enter(\"AuthID=\\\"KEY17\\\"&RoomID=9\")", "enter(\"AuthID=***&RoomID=9\")"},
        {"enter(\"AuthID=\\\"KEY21&x\\\"&RoomID=9\")", "enter(\"AuthID=***\"&RoomID=9\")"},
        // One value does not hide the next; the name as it stands counts even where an
        // escape before it reads otherwise.
        {"AuthID=\"a&AuthID=\"KEY18\"&RoomID=9", "AuthID=\"***\"***\"&RoomID=9"},
        {"x%4AuthID=KEY19&y", "x%4AuthID=***&y"},
        // Keys that hold escaped or plain blanks, quotes, '&', ']' and tabs, in each spelling
        // of the link: the value goes as far as the link reader takes it, a delimiter escaped
        // once more than the link is part of the key.
        {"q507://Function=NewWin&RoomID=77&AuthID=KEY%20Lm9Pk4R&x=1",
         "q507://Function=NewWin&RoomID=77&AuthID=***&x=1"},
        {"AuthID=KEY%22Lm9Pk4R&x=3", "AuthID=***&x=3"},
        {"AuthID=KEY%26Lm9Pk4R&x=4", "AuthID=***&x=4"},
        {"AuthID=KEY%5DLm9Pk4R&x=5", "AuthID=***&x=5"},
        {"AuthID=ab%09KEYcd&y=2", "AuthID=***&y=2"},
        {"Navigate URL [AuthID=KEY]Lm9 Pk4R\tx&RoomID=9]", "Navigate URL [AuthID=***&RoomID=9]"},
        {"AuthID=\"KEY%22Lm9 &x\"&y=1", "AuthID=\"***\"&y=1"},
        {"q507%3A%2F%2FFunction%3DNewWin%26AuthID%3DKEY%2520Lm9%2526Pk4R%2522x%26RoomID%3D9",
         "q507%3A%2F%2FFunction%3DNewWin%26AuthID%3D***%26RoomID%3D9"},
        {"Function%253DNewWin%2526AuthID%253DKEY%252526Lm9%25255D%2526RoomID%253D9",
         "Function%253DNewWin%2526AuthID%253D***%2526RoomID%253D9"},
        {"<string>Function=NewWin&amp;AuthID=KEY%26Lm9%20Pk4R&amp;RoomID=10</string>",
         "<string>Function=NewWin&amp;AuthID=***&amp;RoomID=10</string>"},
        {"<string>AuthID=&quot;KEY%22Lm9&amp;Pk4R&quot;&amp;RoomID=11</string>",
         "<string>AuthID=&quot;***&quot;&amp;RoomID=11</string>"},
        // A link's closing '/' is not the key's.
        {"q507://Function=NewWin&AuthID=KEY22/", "q507://Function=NewWin&AuthID=***/"},
        // Only the key's value.
        {"AuthIDs=x&UserID=101&RoomID=77 100% sure", "AuthIDs=x&UserID=101&RoomID=77 100% sure"},
    };
    CVelaTavBaseLog log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(log.InitLog(true));
    for (const auto& c : cases) log.WriteText(c.line);
    TavLog("command: [%s]", "Function=NewWin&AuthID=KEY20");
    const std::string shown = testing::internal::GetCapturedStdout();
    const std::string text = tav::Utf16LeBytesToUtf8(ReadAll(log.FileName()));
    for (const auto& c : cases) {
        EXPECT_NE(text.find(std::string("][") + c.logged + "]\r\n"), std::string::npos) << c.line;
        EXPECT_NE(shown.find(std::string("][") + c.logged + "]\n"), std::string::npos) << c.line;
    }
    EXPECT_NE(text.find("[command: [Function=NewWin&AuthID=***]"), std::string::npos) << text;
    EXPECT_EQ(text.find("KEY"), std::string::npos) << text;
    EXPECT_EQ(shown.find("KEY"), std::string::npos) << shown;
}

// The mask's work grows with a line's length, not with its square: half-megabyte lines that
// name a key every few bytes in each spelling, or none, are each written within seconds,
// where a mask that reads each value to the end of the line takes minutes. A child writes
// each line, so that a write that does not end in time fails the test instead of holding it.
TEST_F(InFolder, LongLinesAreWrittenInTimeThatGrowsWithTheirLength) {
    auto repeated = [](const std::string& piece) {
        std::string line;
        while (line.size() < 512 * 1024) line += piece;
        return line;
    };
    std::string request = "==[request]:<invoke name=\"TavAppDownloadMusicFile\"><arguments><string>&lt;musiclist&gt;";
    while (request.size() < 512 * 1024)
        request += "&lt;music&gt;&lt;musicid&gt;m1&lt;/musicid&gt;&lt;musicname&gt;歌 1&lt;/musicname&gt;"
                   "&lt;/music&gt;";
    const std::string lines[] = {repeated("authid="),         repeated("AuthID=%22"),   repeated("authid=\""),
                                 repeated("AuthID%3D%2522x"), repeated("authid=&quot;"), repeated("authid=\\"),
                                 repeated("&"),               repeated("%25"),          request};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 20));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CVelaTavBaseLog log;
            _exit(log.InitLog(false) && log.WriteText(line) > 0 ? 0 : 1);
        }
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_EQ(done, child) << "not written within 20 s";
        EXPECT_TRUE(done != child || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }
}

TEST_F(InFolder, ConcurrentLinesNeverInterleave) {
    CVelaTavBaseLog log;
    ASSERT_TRUE(log.InitLog(false));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) log.WriteLog("[T%d] line %d", t, i);
        });
    for (auto& th : threads) th.join();
    std::optional<std::vector<Line>> lines = ParseLines(tav::Utf16LeBytesToUtf8(ReadAll(log.FileName())));
    ASSERT_TRUE(lines) << "every line whole";
    ASSERT_FALSE(lines->empty());
    std::vector<std::string> texts, expected{"Log Inited"};
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 250; ++i) expected.push_back("[T" + std::to_string(t) + "] line " + std::to_string(i));
    }
    for (size_t n = 0; n < lines->size(); ++n) {
        EXPECT_EQ((*lines)[n].number, std::to_string(n));
        texts.push_back((*lines)[n].text);
    }
    // The first line, then each written line once in any order.
    std::sort(texts.begin() + 1, texts.end());
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(texts, expected);
}

TEST_F(InFolder, ConsoleMirrorsLinesAfterTheFirst) {
    CVelaTavBaseLog log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(log.InitLog(true));
    log.WriteLog("[FUNCS]%s", "shown");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Log Inited"), std::string::npos);
    EXPECT_NE(out.find("[TavMusicVelaApp][1][[FUNCS]shown]\n"), std::string::npos) << out;
}

TEST_F(InFolder, UnwritableFolderLeavesLogClosed) {
    fs::create_directories(dir_ / "ro");
    std::ofstream(dir_ / "ro" / "log") << "a file, not a folder";
    ASSERT_TRUE(tav::SetCurrentDirectory((dir_ / "ro").string()));
    CVelaTavBaseLog log;
    EXPECT_FALSE(log.InitLog(false));
    EXPECT_EQ(log.FileName(), "");
    EXPECT_EQ(log.WriteLog("x"), -1);
}

TEST_F(InFolder, ClientSettings) {
    std::string path = ClientSettingsPath(dir_.string());
    EXPECT_EQ(ReadClientSetting("VodURL", path), "");
    std::ofstream(path) << "[Client]\r\nVodURL=" << std::string(300, 'v') << "\r\nAutoDetect=0\r\n";
    EXPECT_EQ(ReadClientSetting("VodURL", path), std::string(259, 'v'));
    EXPECT_EQ(ReadClientSetting("AutoDetect", path), "0");
    EXPECT_EQ(WriteAutoDetect(path), 0);
    EXPECT_EQ(ReadClientSetting("AutoDetect", path), "1");
    EXPECT_EQ(ReadClientSetting("VodURL", path).size(), 259u);
    EXPECT_NE(WriteAutoDetect((dir_ / "none" / "TavMusic.ini").string()), 0);
}
