// Song archives made by Python's zipfile, unpacked into a play folder.
#include "platform/Q507Zip.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// UnpackSongArchive returns kTrue on success. On refusal it returns False wrapping one of the
// three messages below.
const std::string kTrue = "<string><return value=\"true\"/></string>";
std::string False(const std::string& message) {
    return "<string><return value=\"false\"><errormsg>" + message + "</errormsg></return></string>";
}
// The tests expect kMissing for an absent archive, kDamaged for unusable archives and a linked
// play folder, and kBadName for names that are not a song id.
const char kMissing[] = "歌曲文件不存在";
const char kDamaged[] = "歌曲文件已损坏";
const char kBadName[] = "歌曲名称无效";

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Q507ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder under /tmp containing install/Music2. play_ is Music2/Play
        // with a trailing slash and is not created here, so the unpacker must make it.
        char tmpl[] = "/tmp/q507zipXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        install_ = root_ / "install";
        fs::create_directories(install_ / "Music2");
        play_ = (install_ / "Music2" / "Play").string() + "/";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Entries as (name, content); stored with Python's zipfile under exactly these names.
    void MakeZip(const std::string& id, const std::vector<std::pair<std::string, std::string>>& entries) {
        // Each content goes to a numbered source file. The script receives the archive path
        // followed by name/path pairs, so names such as ../x or /x reach the archive as given.
        std::string args;
        int n = 0;
        for (auto& [name, content] : entries) {
            const fs::path src = root_ / ("src" + std::to_string(n++));
            std::ofstream(src, std::ios::binary) << content;
            args += " '" + name + "' '" + src.string() + "'";
        }
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
            "for i in range(2, len(sys.argv), 2):\n"
            "    info = zipfile.ZipInfo(sys.argv[i])\n"
            "    info.compress_type = zipfile.ZIP_DEFLATED\n"
            "    z.writestr(info, open(sys.argv[i + 1], 'rb').read())\n"
            "z.close()\n";
        std::ofstream(root_ / "mk.py") << script;
        const std::string cmd = std::string(PYTHON3) + " " + (root_ / "mk.py").string() + " " +
                                (install_ / "Music2" / (id + ".zip")).string() + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::set<std::string> PlayFiles() const {
        std::set<std::string> names;
        std::error_code ec;
        // The error_code form yields an empty set instead of throwing when Play does not exist.
        for (auto& e : fs::directory_iterator(play_, ec)) names.insert(e.path().filename().string());
        return names;
    }
    // This defaults to the production entry cap; the bad-archive test passes 1 MiB so that the
    // large entry fails.
    tav::SongFiles Unpack(const std::string& archive, uint64_t cap = tav::kSongEntryCap) {
        return tav::UnpackSongArchive(archive, install_.string(), play_, cap);
    }

    fs::path root_, install_;
    std::string play_;
};

void ExpectRefused(const tav::SongFiles& f, const char* message) {
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.result, False(message));
    EXPECT_EQ(f.track0, "");
    EXPECT_EQ(f.track1, "");
    EXPECT_EQ(f.mvFile, "");
}

}  // namespace

TEST_F(Q507ZipTest, ASongWithItsVideoUnpacksUnderLowerCaseNames) {
    // The id is mixed case and the archive holds an extra entry. Output uses the lower-cased id:
    // track N becomes id-N.mp3, mv.flv becomes id.flv, and notes.txt is not unpacked.
    MakeZip("Song_7-A", {{"track0.mp3", "zero"}, {"track1.mp3", "one"}, {"mv.flv", "FLV video"}, {"notes.txt", "x"}});
    // The name is accepted with or without .zip. The second pass must succeed over the files left
    // by the first.
    for (const char* archive : {"Song_7-A", "Song_7-A.zip"}) {
        SCOPED_TRACE(archive);
        auto f = Unpack(archive);
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.result, kTrue);
        EXPECT_EQ(f.track0, play_ + "song_7-a-0.mp3");
        EXPECT_EQ(f.track1, play_ + "song_7-a-1.mp3");
        EXPECT_EQ(f.mvFile, "song_7-a");
        EXPECT_EQ(Read(f.track0), "zero");
        EXPECT_EQ(Read(f.track1), "one");
        EXPECT_EQ(Read(play_ + "song_7-a.flv"), "FLV video");
        // Only the three files, no temporary left over.
        EXPECT_EQ(PlayFiles(), (std::set<std::string>{"song_7-a-0.mp3", "song_7-a-1.mp3", "song_7-a.flv"}));
    }
}

TEST_F(Q507ZipTest, WithoutVideoTheMvFileIsEmpty) {
    MakeZip("42", {{"track1.mp3", "one"}, {"track0.mp3", "zero"}});
    auto f = Unpack("42");
    EXPECT_EQ(f.result, kTrue);
    EXPECT_EQ(f.mvFile, "");
    EXPECT_EQ(PlayFiles(), (std::set<std::string>{"42-0.mp3", "42-1.mp3"}));
}

TEST_F(Q507ZipTest, BadArchivesAreRefusedAndLeaveNothing) {
    // Not a zip at all, and a zip whose deflated data was damaged (its checksum fails).
    std::ofstream(install_ / "Music2" / "junk.zip") << "PK\x03\x04 this is not an archive";
    MakeZip("crc", {{"track0.mp3", std::string(5000, 'a')}, {"track1.mp3", std::string(5000, 'b')}});
    {
        std::string z = Read(install_ / "Music2" / "crc.zip");
        // find reaches the local header's copy of the name first. Twelve bytes on from it is past
        // the ten-byte name, and flipping bits there must make the entry fail to unpack.
        const size_t at = z.find("track0.mp3") + 12;  // inside the first entry's data
        z[at] = static_cast<char>(z[at] ^ 0x55);
        std::ofstream(install_ / "Music2" / "crc.zip", std::ios::binary) << z;
    }
    MakeZip("only0", {{"track0.mp3", "zero"}});
    MakeZip("nested", {{"dir/track0.mp3", "zero"}, {"dir/track1.mp3", "one"}});
    // 2 << 20 is 2 MiB of zeros, which deflates small but inflates past the 1 MiB cap used below.
    MakeZip("big", {{"track0.mp3", std::string(2 << 20, '\0')}, {"track1.mp3", "one"}});
    struct Row {
        const char* archive;
        const char* message;
    };
    // Every refusal is followed by a check that the play folder is empty, so a failing archive
    // must leave no partial files.
    for (Row row : {Row{"absent", kMissing}, Row{"junk", kDamaged}, Row{"crc", kDamaged}, Row{"only0", kDamaged},
                    Row{"nested", kDamaged}, Row{"big", kDamaged}}) {
        SCOPED_TRACE(row.archive);
        ExpectRefused(Unpack(row.archive, 1 << 20), row.message);
        EXPECT_TRUE(PlayFiles().empty());
    }
    // The cap counts what is inflated: the same archive passes under the full cap.
    EXPECT_EQ(Unpack("big").result, kTrue);
}

TEST_F(Q507ZipTest, EntriesNamedOutsideTheArchiveAreNeverWritten) {
    // Entries with parent or absolute paths sit beside the two real tracks. The unpack still
    // succeeds, and the checks below show that none of those paths was written.
    MakeZip("evil", {{"../x", "outside"}, {"/x", "absolute"}, {"../../track0.mp3", "up"}, {"track0.mp3", "zero"},
                     {"track1.mp3", "one"}});
    auto f = Unpack("evil");
    EXPECT_EQ(f.result, kTrue);
    EXPECT_EQ(Read(f.track0), "zero");
    EXPECT_EQ(PlayFiles(), (std::set<std::string>{"evil-0.mp3", "evil-1.mp3"}));
    for (auto& p : {install_ / "Music2" / "x", install_ / "x", root_ / "x", fs::path("/x"), install_ / "track0.mp3"})
        EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(Q507ZipTest, APlayFolderThatIsALinkIsRefusedAndNothingIsWrittenThrough) {
    MakeZip("s1", {{"track0.mp3", "zero"}, {"track1.mp3", "one"}});
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", install_ / "Music2" / "Play");
    ExpectRefused(Unpack("s1"), kDamaged);
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(Q507ZipTest, NamesOtherThanASongIdAreRefusedBeforeTheDisk) {
    // One such archive exists next to the folder: a name that reached the disk would find it.
    fs::create_directories(install_ / "a");
    // MakeZip writes Music2/../a.zip, which is install/a.zip. Refusing ../a must therefore come
    // from checking the name, not from a missing file.
    MakeZip("../a", {{"track0.mp3", "zero"}, {"track1.mp3", "one"}});
    for (const char* name : {"../a", "a/b", "", ".zip", "a b", "a.b", "a\\b", "名字", "x.zip.zip"}) {
        SCOPED_TRACE(name);
        ExpectRefused(Unpack(name), kBadName);
    }
    EXPECT_TRUE(PlayFiles().empty());
    // SongIdOf strips .zip and keeps letters, digits, - and _. A 201-character name yields an
    // empty id.
    EXPECT_EQ(tav::SongIdOf("Abc-1_2.zip"), "Abc-1_2");
    EXPECT_EQ(tav::SongIdOf(std::string(201, 'a')), "");
}

// Ids are ASCII in every locale: in an 8-bit one, 0xE9 is a letter, but no UTF-8 text.
TEST_F(Q507ZipTest, IdsAreAsciiInAnEightBitLocale) {
    const std::string locales = (root_ / "locales").string();
    fs::create_directories(locales);
    // The locale is built in a private folder and found through LOCPATH, so no system locale is
    // needed. LOCPATH and LC_CTYPE are restored before any assertion can return.
    const std::string make = "localedef -i de_DE -f ISO-8859-1 '" + locales + "/de_DE.ISO-8859-1' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make an ISO-8859-1 locale here";
    const char* oldPath = ::getenv("LOCPATH");
    const std::string keptPath = oldPath ? oldPath : "";
    ::setenv("LOCPATH", locales.c_str(), 1);
    const bool set = ::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") != nullptr;
    // 0xE9 is a letter in ISO-8859-1, so a locale-dependent character test would accept this name;
    // the id must still be empty.
    const std::string id = tav::SongIdOf("caf\xe9");
    ::setlocale(LC_CTYPE, "C");
    if (oldPath) ::setenv("LOCPATH", keptPath.c_str(), 1); else ::unsetenv("LOCPATH");
    ASSERT_TRUE(set);
    EXPECT_EQ(id, "");
}

TEST_F(Q507ZipTest, TheTableUsesTheInstallationFolder) {
    MakeZip("s1", {{"track0.mp3", "zero"}, {"track1.mp3", "one"}, {"mv.flv", "v"}});
    ::setenv("TAV_INSTALL_DIR", install_.c_str(), 1);
    // KO_ZipLibsFunc must return the same table on each call, and UnpackSong takes the install
    // folder from TAV_INSTALL_DIR.
    const Q507ZipFunctionTable* t = KO_ZipLibsFunc();
    ASSERT_EQ(t, KO_ZipLibsFunc());
    std::string t1 = "old", t0 = "old", mv = "old", result;
    // The outputs come in the order track1, track0, mv, result. All of them start as "old" to show
    // that they are overwritten.
    t->UnpackSong("s1", &t1, &t0, &mv, &result);
    ::unsetenv("TAV_INSTALL_DIR");
    EXPECT_EQ(result, kTrue);
    EXPECT_EQ(t0, play_ + "s1-0.mp3");
    EXPECT_EQ(t1, play_ + "s1-1.mp3");
    EXPECT_EQ(mv, "s1");
}
