// The song download manager against nginx, with a window that receives its progress.
#include "client/room/DownLoadFileManager.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "client/base/VelaTavBaseLog.h"
#include "client/room/MusicList.h"
#include "client/room/tests/TestLog.h"
#include "common/TextConv.h"
#include "platform/ui/AppWindow.h"
#include "platform/ui/tests/UiTestUtil.h"
#include "tests/NginxServer.h"

using namespace tav::ui;
using tav::ui::test::Pump;
using tav::ui::test::PumpUntil;
namespace fs = std::filesystem;

namespace {

// Upper bound for every PumpUntil wait. The nginx set up below sends at most 250 KB/s per
// connection, so the 2 MiB archive alone needs about eight seconds.
constexpr int kLimitMs = 60000;

// Keeps the text of each WM_DOWNLOAD_STATUS message the manager sends, in arrival order, for the
// tests to inspect after pumping. Every message, of any kind, is answered with 1.
class ProgressWindow : public AppWindow {
public:
    intptr_t OnAppMessage(const AppMessage& m) override {
        if (m.msg == WM_DOWNLOAD_STATUS) texts.push_back(m.text);
        return 1;
    }
    std::vector<std::string> texts;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the command through the shell and returns all it wrote to standard output. If popen fails,
// the result is empty.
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

// md5sum prints the digest, a space and the path, so the text before the first space is the
// digest. Equal digests for target and served file show a byte-exact copy.
std::string Md5(const std::string& path) {
    std::string out = Shell("md5sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

// Builds one <music> entry in the form the manager's requests take. The name carries a non-ASCII
// character, so every request holds UTF-8 text.
std::string Song(const std::string& id, const std::string& url, const char* status = "-1") {
    return "<music><musicid>" + id + "</musicid><musicname>歌 " + id + "</musicname><isgrade>1</isgrade><status>" +
           status + "</status><url>" + url + "</url></music>";
}

std::string List(const std::string& songs) { return "<musiclist>" + songs + "</musiclist>"; }

// Each test gets a fresh temporary install directory, named through TAV_INSTALL_DIR. It holds a
// served tree of random archives, an nginx serving that tree, and a TavMusic.ini naming nginx as
// the music server. The manager is made only by StartManager, so a test can place files in the
// music folder first.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        roomlog::EnsureLog();
        char templ[] = "/tmp/tav-dlm-XXXXXX";
        install = mkdtemp(templ);
        setenv("TAV_INSTALL_DIR", install.c_str(), 1);
        served = install + "/served";
        fs::create_directories(served + "/vault/music");
        // A fixed seed makes the archives the same on every run. s1, s2, s3 and big still differ
        // from each other, since the generator runs on across files.
        std::mt19937 random(11);
        for (const char* name : {"s1.zip", "s2.zip", "s3.zip", "big.zip"}) {
            // 2 << 20 is 2,097,152 bytes, so big.zip's last byte index is 2097151, as the resume
            // test's range expects. The other archives hold 200,000 bytes each.
            std::string data(std::string(name) == "big.zip" ? 2 << 20 : 200000, '\0');
            for (auto& c : data) c = static_cast<char>(random());
            std::ofstream(served + "/vault/music/" + name, std::ios::binary) << data;
        }
        // The 250 KB/s limit keeps downloads running long enough to see two at once and to stop
        // one midway. The log format records URI, status and the quoted Range header, so tests can
        // check exactly what was asked.
        ASSERT_TRUE(nginx.Start(NGINX_PROGRAM, served, "limit_rate 250k;", "$uri $status \\\"$http_range\\\""));
        std::ofstream(install + "/TavMusic.ini") << "[Client]\r\nMusicServer=" << nginx.Url("") << "\r\n";
        // The music folder: musiclist.xml, musiclist.bak, each "<id>.zip" and its .info and
        // .download leftovers are looked for here.
        music = install + "/Music2/";
    }
    void TearDown() override {
        // The manager is destroyed first, so its work ends before the window it notifies is
        // deleted and before nginx stops.
        manager.reset();
        delete window;
        nginx.Stop();
        unsetenv("TAV_INSTALL_DIR");
        fs::remove_all(install);
    }
    void StartManager() {
        manager = std::make_unique<CDownLoadFileManager>();
        manager->passPauseMs = 100;
        manager->SetNotifyWindow(window);
        manager->SetHttpHeader("X-Tok: ok\r\n");
        manager->Start();
    }
    // Pulls a song's status out of the manager's list. The lazy [\s\S]*? stops at the first
    // <status> after that id. "none" means the id is not in the list at all.
    std::string StatusOf(const std::string& id) {
        std::string list = manager->GetLocalMusicList();
        std::smatch m;
        std::regex r("<musicid>" + id + "</musicid>[\\s\\S]*?<status>([^<]*)</status>");
        return std::regex_search(list, m, r) ? m[1].str() : std::string("none");
    }
    // Counts requests for the file by counting its path in the access log. Searching again from
    // one byte past each hit counts every occurrence.
    size_t Requests(const std::string& file) {
        std::string log = nginx.AccessLog();
        size_t n = 0;
        for (size_t at = log.find("/vault/music/" + file); at != std::string::npos;
             at = log.find("/vault/music/" + file, at + 1))
            ++n;
        return n;
    }

    std::string install, served, music;
    tavtest::NginxServer nginx;
    ProgressWindow* window = new ProgressWindow;
    std::unique_ptr<CDownLoadFileManager> manager;
};

TEST_F(Manager, ThreeSongsTwoRunTheThirdFollowsAllComplete) {
    StartManager();
    EXPECT_TRUE(manager->DownloadMusicFile(
        List(Song("1", "s1.zip") + Song("2", "s2.zip") + Song("3", "s3.zip"))));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("1") == "100" && StatusOf("2") == "100" && StatusOf("3") == "100"; },
                          kLimitMs))
        << manager->GetLocalMusicList();
    // Every progress text must start with "0," and a rate in kb/s, followed by one "|id,percent"
    // pair per active download; the percent may be negative.
    const std::regex form(R"(0,\d+ kb/s(\|[0-9]+,-?\d+)*)");
    size_t mostActive = 0;
    bool thirdWaited = false;
    for (auto& t : window->texts) {
        EXPECT_TRUE(std::regex_match(t, form)) << t;
        // Each active song adds one "|", so the count is how many ran at that moment. A peak of
        // exactly 2, plus a text with two active and no "|3,", shows the third song waited for a
        // free place.
        size_t active = std::count(t.begin(), t.end(), '|');
        mostActive = std::max(mostActive, active);
        if (active == 2 && t.find("|3,") == std::string::npos) thirdWaited = true;
    }
    EXPECT_EQ(mostActive, 2u);
    EXPECT_TRUE(thirdWaited);
    for (const char* id : {"1", "2", "3"}) {
        EXPECT_EQ(Md5(music + id + ".zip"), Md5(served + "/vault/music/s" + id + ".zip"));
        EXPECT_FALSE(fs::exists(music + id + ".zip.info"));
        EXPECT_TRUE(manager->IsDownloaded(id));
    }
    // A fresh download asks for the whole file with the open range "bytes=0-", and nginx answers
    // 206.
    EXPECT_NE(nginx.AccessLog().find("/vault/music/s1.zip 206 \"bytes=0-\""), std::string::npos);

    // Requested again at "100": nothing starts.
    size_t before = Requests("s1.zip");
    // The song is already at "100", so the request count is unchanged after 500 ms of pumping and
    // the status stays "100".
    manager->DownloadMusicFile(List(Song("1", "s1.zip")));
    Pump(500);
    EXPECT_EQ(Requests("s1.zip"), before);
    EXPECT_EQ(StatusOf("1"), "100");
}

TEST_F(Manager, TheListOnDiskIsUtf16WithItsDeclarationAndFallsBackToTheCopy) {
    StartManager();
    manager->DownloadMusicFile(List(Song("7", "s1.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("7") == "100"; }, kLimitMs));
    // The list is read only after the manager is destroyed, so what is checked is the file it
    // leaves behind.
    manager.reset();
    std::string bytes = ReadText(music + "musiclist.xml");
    ASSERT_GT(bytes.size(), 4u);
    // FF FE is the UTF-16 little-endian byte order mark. After it, each ASCII character of the
    // declaration is that byte followed by a zero byte, as built into wide.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    std::string decl = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";
    std::string wide;
    for (char c : decl) wide += std::string{c, '\0'};
    EXPECT_EQ(bytes.substr(2, wide.size()), wide);
    // "echo $?" prints xmllint's exit code, so "0\n" means xmllint parsed the file as well-formed
    // XML.
    EXPECT_EQ(Shell("xmllint --noout '" + music + "musiclist.xml' 2>&1; echo $?"), "0\n");

    // A second start copies the good list to the backup; a broken list then falls back to it.
    StartManager();
    manager.reset();
    // The truncated markup cannot be parsed. The start that follows must take song 7 from
    // musiclist.bak, made by the start before.
    std::ofstream(music + "musiclist.xml", std::ios::trunc) << "<musiclist><music>broken";
    StartManager();
    EXPECT_EQ(StatusOf("7"), "100");
    EXPECT_TRUE(manager->IsDownloaded("7"));
}

// A list the user emptied stays empty: its copy holds the songs deleted since.
TEST_F(Manager, AListWhoseLastSongIsDeletedStaysEmptyAfterARestart) {
    fs::create_directories(music);
    std::ofstream(music + "5.zip") << "archive";
    std::ofstream(music + "musiclist.xml") << List(Song("5", "s1.zip", "100"));
    StartManager();  // copies the list to "musiclist.bak"
    ASSERT_TRUE(manager->IsDownloaded("5"));
    // Deleting by id alone removes the archive; the entry's url is left empty.
    EXPECT_TRUE(manager->DeleteMusicFile(List(Song("5", ""))));
    EXPECT_FALSE(fs::exists(music + "5.zip"));
    manager.reset();
    // musiclist.bak still holds song 5 from the first start. After this restart, neither the list
    // nor IsDownloaded may show it.
    StartManager();
    EXPECT_FALSE(manager->IsDownloaded("5"));
    EXPECT_EQ(StatusOf("5"), "none");
}

TEST_F(Manager, ARestartMarksUnfinishedSongsStoppedAndStartsNothing) {
    StartManager();
    manager->DownloadMusicFile(List(Song("8", "big.zip") + Song("9", "s2.zip")));
    // Waits until song 8 shows a status other than "-1" or "0". At 250 KB/s the 2 MiB file is far
    // from done, so the reset below lands in the middle of it.
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("8") != "-1" && StatusOf("8") != "0"; }, kLimitMs));
    manager.reset();  // the client ends mid-download
    StartManager();
    // The unfinished song comes back as "-3". The request count over the next second shows nothing
    // was fetched for it without a new request.
    EXPECT_EQ(StatusOf("8"), "-3");
    size_t before = Requests("big.zip");
    Pump(1000);
    EXPECT_EQ(Requests("big.zip"), before);
    EXPECT_EQ(StatusOf("8"), "-3");
    // Requested again, it resumes from the bytes written.
    manager->DownloadMusicFile(List(Song("8", "big.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("8") == "100"; }, kLimitMs));
    EXPECT_EQ(Md5(music + "8.zip"), Md5(served + "/vault/music/big.zip"));
    std::smatch resumed;
    std::string log = nginx.AccessLog();
    // The resumed range must end at 2097151, the last byte of big.zip, and start above 0. This
    // shows the bytes written before the restart were kept, not fetched again.
    ASSERT_TRUE(std::regex_search(log, resumed, std::regex("/vault/music/big.zip 206 \"bytes=([0-9]+)-2097151\""))) << log;
    EXPECT_GT(std::stoul(resumed[1].str()), 0u);
}

TEST_F(Manager, UnsafeIdsAreRefusedAndDeleteRemovesADownload) {
    // "../evil" plus ".zip", taken from the music folder, names this very file. It must still
    // exist after the bad ids below are handled.
    std::ofstream(install + "/evil.zip") << "sentinel";
    fs::create_directories(music);
    // A list written elsewhere with a bad id: dropped when loaded.
    std::ofstream(music + "musiclist.xml") << List(Song("../evil", "s1.zip", "100") + Song("5", "s1.zip", "100"));
    StartManager();
    EXPECT_EQ(StatusOf("../evil"), "none");
    EXPECT_EQ(StatusOf("5"), "100");
    // Ids with a slash, a parent step, or nothing at all must not enter the list. The delete
    // naming "../evil" must leave install/evil.zip in place.
    manager->DownloadMusicFile(List(Song("a/b", "s1.zip") + Song("../evil", "s1.zip") + Song("", "s1.zip")));
    manager->DeleteMusicFile(List(Song("../evil", "")));
    Pump(500);
    EXPECT_TRUE(fs::exists(install + "/evil.zip"));
    EXPECT_EQ(manager->GetLocalMusicList().find("evil"), std::string::npos);
    EXPECT_EQ(manager->GetLocalMusicList().find("a/b"), std::string::npos);

    manager->DownloadMusicFile(List(Song("6", "big.zip")));
    // Waits until song 6 has its .info record and a progress status, so the delete below meets a
    // download that is still running.
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(music + "6.zip.info") && StatusOf("6") != "0" && StatusOf("6") != "-1"; },
                          kLimitMs));
    // Deleting a running download removes the archive, the .download partial and the .info record,
    // and drops the song from the list.
    EXPECT_TRUE(manager->DeleteMusicFile(List(Song("6", ""))));
    EXPECT_FALSE(fs::exists(music + "6.zip"));
    EXPECT_FALSE(fs::exists(music + "6.zip.download"));
    EXPECT_FALSE(fs::exists(music + "6.zip.info"));
    EXPECT_EQ(StatusOf("6"), "none");
}

// A song the server does not have ends failed, once, in the list and in the window.
TEST_F(Manager, AMissingSongFailsAndTheWindowIsTold) {
    StartManager();
    manager->DownloadMusicFile(List(Song("4", "nothere.zip")));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("4") == "-2"; }, kLimitMs)) << manager->GetLocalMusicList();
    auto told = [&] {
        return std::count_if(window->texts.begin(), window->texts.end(),
                             [](const std::string& t) { return t.find("|4,-2") != std::string::npos; });
    };
    ASSERT_TRUE(PumpUntil([&] { return told() > 0; }, kLimitMs));
    Pump(500);
    // After another 500 ms, exactly one window text reports "4,-2" and nginx saw exactly one
    // request. The missing file is therefore not asked for again.
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(Requests("nothere.zip"), 1u);
    EXPECT_EQ(StatusOf("4"), "-2");
    EXPECT_FALSE(fs::exists(music + "4.zip"));
    EXPECT_FALSE(manager->IsDownloaded("4"));
}

TEST(ManagerAddress, UnsafeCharactersAreEncoded) {
    // Every byte outside the plain characters is percent-encoded, so the UTF-8 bytes of 歌 become
    // %E6%AD%8C, while "/" passes unchanged. The url is joined under /vault/music/.
    EXPECT_EQ(CDownLoadFileManager::MusicAddress("http://h", "a b/\"c'\x01歌.zip"),
              "http://h/vault/music/a%20b/%22c%27%01%E6%AD%8C.zip");
    EXPECT_FALSE(CDownLoadFileManager::ValidId(""));
    EXPECT_FALSE(CDownLoadFileManager::ValidId("a\\b"));
    EXPECT_FALSE(CDownLoadFileManager::ValidId("a\nb"));
    EXPECT_TRUE(CDownLoadFileManager::ValidId("1001"));
    // The names a song archive can have, so a song that downloads can be sung.
    EXPECT_TRUE(CDownLoadFileManager::ValidId("Abc-1_2"));
    // 200 characters pass and 201 fail, so 200 is the length limit. A dot, a space, non-ASCII
    // bytes and ".." are all refused.
    EXPECT_TRUE(CDownLoadFileManager::ValidId(std::string(200, '7')));
    for (const std::string& id : std::vector<std::string>{"\xB4", "\xE6\xAD\x8C", "a.b", "a b", "x.zip", "..", std::string(201, '7')})
        EXPECT_FALSE(CDownLoadFileManager::ValidId(id)) << id;
}

// Requests the list cannot take as they are, each refused whole: the caller hears false (the
// song page gets no "addsong"), the list stays as it was, the log says why, and the next start
// still reads every song asked for before.
TEST_F(Manager, ARequestThatCannotBeKeptIsRefusedWhole) {
    StartManager();
    // Song 5 is left failed at "-2", giving a one-song list to compare every refused request
    // against.
    ASSERT_TRUE(manager->DownloadMusicFile(List(Song("5", "nothere.zip"))));
    ASSERT_TRUE(PumpUntil([&] { return StatusOf("5") == "-2"; }, kLimitMs));
    const std::string before = manager->GetLocalMusicList();
    const std::string good = Song("21", "nothere.zip");
    // A complete list, then a NUL, then more markup. The whole string must be refused, not just
    // the part after the NUL.
    const std::string withNul = List(good) + std::string(1, '\0') + "<music>";
    // Each case names the member to call (download, delete or stop) and its XML. The download
    // cases include the acceptable song 21, so a partial acceptance would show up in the list.
    struct Case {
        const char* what;
        bool (CDownLoadFileManager::*call)(const std::string&);
        std::string xml;
    } cases[] = {
        {"markup broken off inside a name", &CDownLoadFileManager::DownloadMusicFile,
         "<musiclist>" + good + "<music><musicid>22</musicid><\xE6\xAD"},
        {"markup broken off inside a text", &CDownLoadFileManager::DownloadMusicFile,
         "<musiclist>" + good + "<music><musicid>22</musicid><url>s1"},
        {"an id that is no UTF-8", &CDownLoadFileManager::DownloadMusicFile, List(good + Song("\xB4", "s1.zip"))},
        {"an id no archive has", &CDownLoadFileManager::DownloadMusicFile, List(good + Song("a.b", "s1.zip"))},
        {"a name that is no UTF-8", &CDownLoadFileManager::DownloadMusicFile,
         List(good + "<music><musicid>22</musicid><musicname>\xB4</musicname><status/><url>s1.zip</url></music>")},
        {"a name with half a surrogate pair", &CDownLoadFileManager::DownloadMusicFile,
         List(good + "<music><musicid>22</musicid><musicname>&#xD800;</musicname><status/><url>s1.zip</url></music>")},
        {"a reference to character 0", &CDownLoadFileManager::DownloadMusicFile, List(good + Song("2&#0;2", "s1.zip"))},
        {"a reference beyond 32 bits", &CDownLoadFileManager::DownloadMusicFile,
         List(good + Song("&#4294967346;", "s1.zip"))},
        {"a NUL", &CDownLoadFileManager::DownloadMusicFile, withNul},
        {"a delete broken off", &CDownLoadFileManager::DeleteMusicFile, List(Song("5", "")) + "<mu"},
        {"a delete naming an id no archive has", &CDownLoadFileManager::DeleteMusicFile,
         List(Song("5", "") + Song("\xB4", ""))},
        {"a stop broken off", &CDownLoadFileManager::StopMusicFile, List(Song("5", "")) + "<mu"},
    };
    for (const Case& c : cases) {
        roomlog::LogReader log;
        // Called through the pointer to member. Each call must return false, leave the list text
        // byte-identical, and log exactly one refusal line.
        EXPECT_FALSE((manager.get()->*c.call)(c.xml)) << c.what;
        EXPECT_EQ(manager->GetLocalMusicList(), before) << c.what;
        EXPECT_EQ(log.CountPrefix("[Download]refused the request"), 1) << c.what;
    }
    manager.reset();
    std::string error;
    pugi::xml_document saved;
    // The saved file must still parse. After a restart, song 5 keeps "-2", and neither 21 nor 22
    // ever appears.
    EXPECT_TRUE(tav::ReadMusicList(ReadText(music + "musiclist.xml"), &saved, &error)) << error;
    StartManager();
    EXPECT_EQ(StatusOf("5"), "-2");
    EXPECT_EQ(StatusOf("21"), "none");
    EXPECT_EQ(StatusOf("22"), "none");
}

// A list read from disk is saved with the same songs, ids and names, or the start refuses the
// song and says so; a text that is not valid in its encoding never turns into another one.
TEST_F(Manager, AListFromDiskKeepsItsSongsExactlyOrRefusesThem) {
    // The disk form of a UTF-16 text: the FF FE mark, then the little-endian code units.
    auto utf16 = [](std::u16string text) { return std::string("\xFF\xFE", 2) + tav::Utf16ToLeBytes(text); };
    // Two songs that must survive exactly. Song 1's name holds a carriage return written as &#13;
    // followed by a newline, and its isgrade is a lone space. Song 7's name is 歌.
    const std::u16string kept = u"<music><musicid>1</musicid><musicname>a&#13;\nb</musicname><isgrade> </isgrade>"
                                u"<status>100</status><url>u1</url></music>"
                                u"<music><musicid>7</musicid><musicname>\u6B4C</musicname><isgrade>1</isgrade>"
                                u"<status>-2</status><url>u7</url></music>";
    const std::string saved = utf16(u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<musiclist>" + kept + u"</musiclist>");
    // Case two: lone halves D800 in an id and DC00 in a name refuse songs 4 and 6, and a second id
    // 1 is refused as a duplicate, giving 3 refusals. Case three: the byte B4 refuses song 6 only.
    // Case four: the half inside a closing tag makes the file unreadable, so the backup is read
    // and no song is refused.
    struct Case {
        const char* what;
        std::string bytes;
        int refused;
        std::string copy;  // "musiclist.bak"
    } cases[] = {
        {"as saved", saved, 0, {}},
        {"UTF-16 with halves of surrogate pairs and a second song of one id",
         utf16(u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<musiclist>" + kept.substr(0, kept.find(u"<music><musicid>7")) +
               u"<music><musicid>4\xD800</musicid><status>100</status><url>u4</url></music>"
               u"<music><musicid>6</musicid><musicname>x\xDC00</musicname><status>100</status><url>u6</url></music>"
               u"<music><musicid>1</musicid><status>100</status><url>u1</url></music>" +
               kept.substr(kept.find(u"<music><musicid>7")) + u"</musiclist>"),
         3, {}},
        {"UTF-8 with a byte of no character",
         "<musiclist>" + tav::Utf16ToUtf8(kept.substr(0, kept.find(u"<music><musicid>7"))) +
             "<music><musicid>6</musicid><musicname>\xB4</musicname><status>100</status><url>u6</url></music>" +
             tav::Utf16ToUtf8(kept.substr(kept.find(u"<music><musicid>7"))) + "</musiclist>",
         1, {}},
        {"UTF-16 that reads only without half a surrogate pair in a name: the copy is read",
         utf16(u"<musiclist>" + kept.substr(0, kept.find(u"<music><musicid>7")) +
               u"<music><musicid>6</musicid></music\xD800>" + kept.substr(kept.find(u"<music><musicid>7")) +
               u"</musiclist>"),
         0, saved},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty music folder, so no list or backup from an earlier case
        // is read.
        fs::remove_all(music);
        fs::create_directories(music);
        std::ofstream(music + "musiclist.xml", std::ios::binary) << c.bytes;
        if (!c.copy.empty()) std::ofstream(music + "musiclist.bak", std::ios::binary) << c.copy;
        roomlog::LogReader log;
        StartManager();
        EXPECT_EQ(log.CountPrefix("[Download]refused the song"), c.refused) << c.what;
        manager.reset();
        // The songs saved, each "field=text;" for every field.
        auto songsSaved = [&] {
            pugi::xml_document list;
            EXPECT_TRUE(tav::ReadMusicList(ReadText(music + "musiclist.xml"), &list, nullptr)) << c.what;
            std::vector<std::string> songs;
            for (pugi::xml_node entry : list.child("musiclist").children("music")) {
                std::string song;
                for (pugi::xml_node field : entry.children())
                    song += std::string(field.name()) + "=" + field.text().get() + ";";
                songs.push_back(song);
            }
            return songs;
        };
        const std::vector<std::string> songs = {"musicid=1;musicname=a\r\nb;isgrade= ;status=100;url=u1;",
                                                "musicid=7;musicname=\xE6\xAD\x8C;isgrade=1;status=-2;url=u7;"};
        EXPECT_EQ(songsSaved(), songs) << c.what;
        // Read and saved again, the list keeps them.
        StartManager();
        manager.reset();
        EXPECT_EQ(songsSaved(), songs) << c.what;
    }
}

}  // namespace
