// The manifest lookup table and the CRC check, with CRCs from Python's zlib and a
// manifest written by a real download of the update agent.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "platform/PatchAgent.h"
#include "platform/Process.h"
#include "updater/VelaCRC.h"
#include "updater/tests/UpdaterTestSupport.h"

using namespace uptest;
using tav::updater::CVelaCRC;

namespace {

// Loads the manifest from memory, so no file is needed.
CVelaCRC FromText(const std::string& xml) {
    CVelaCRC crc;
    crc.LoadManifestBuffer(xml.data(), xml.size());
    return crc;
}

// One manifest entry: the path in updatedir and the CRC text in crc, inside a file element.
std::string Entry(const std::string& path, const std::string& crc) {
    return "<file><updatedir>" + path + "</updatedir><crc>" + crc + "</crc></file>";
}

// Six entries are kept: Readme.txt, both Sub\Data.bin spellings, dots..txt, the non-ASCII path and
// Upper.TXT. Every entry with "..", a leading '\' or '/', or a drive is dropped, as are one
// without a path and one outside a file element. Element names match in any case, and only the crc
// text before the comment is taken.
TEST(VelaCRC, LookupTable) {
    CVelaCRC crc = FromText(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UpdateFiles>" + Entry("Readme.txt", "abc") +
        Entry("Sub\\Data.bin", "DEF") + Entry("sub\\data.bin", "second") + Entry("..\\..\\x", "1") +
        Entry("a\\..\\b.txt", "2") + Entry("\\abs.txt", "3") + Entry("/abs2.txt", "4") + Entry("C:\\w.txt", "5") +
        Entry("dots..txt", "6") + Entry("歌曲\\曲.mp3", "7") +
        "<FILE><UPDATEDIR>Upper.TXT</UPDATEDIR><Crc>12<!-- only the first text -->34</Crc></FILE>"
        "<file><crc>no path</crc></file>"
        "<other><updatedir>other.txt</updatedir><crc>8</crc></other>"
        "</UpdateFiles>");
    struct Case {
        const char* path;
        std::optional<std::string> crc;
    } cases[] = {
        {"Readme.txt", "abc"},
        {"README.TXT", "abc"},
        {"readme.txt", "abc"},
        {"SUB\\DATA.BIN", "DEF"},    // the first of two entries of one path
        {"sub/data.bin", std::nullopt},  // '\' separates folders in the manifest
        {"..\\..\\x", std::nullopt},
        {"a\\..\\b.txt", std::nullopt},
        {"\\abs.txt", std::nullopt},
        {"/abs2.txt", std::nullopt},
        {"C:\\w.txt", std::nullopt},
        {"dots..txt", "6"},          // ".." only as a whole component
        {"歌曲\\曲.mp3", "7"},
        {"upper.txt", "12"},
        {"other.txt", std::nullopt},
        {"missing.txt", std::nullopt},
        {"", std::nullopt},
    };
    // Lookups fold ASCII case only and keep '\' as the separator, so "sub/data.bin" finds nothing.
    for (const Case& c : cases) EXPECT_EQ(crc.FindManifestCrc(c.path), c.crc) << c.path;
    EXPECT_EQ(crc.EntryCount(), 6u);
}

// An empty, truncated, non-XML or wrongly rooted manifest yields no entries and no matches.
TEST(VelaCRC, UnreadableManifestsMatchNothing) {
    for (const char* text : {"", "<updatefiles><file><updatedir>a.txt</updatedir>", "not xml at all",
                             "<list><file><updatedir>a.txt</updatedir><crc>1</crc></file></list>"}) {
        CVelaCRC crc = FromText(text);
        EXPECT_EQ(crc.EntryCount(), 0u) << text;
        EXPECT_FALSE(crc.FindManifestCrc("a.txt")) << text;
    }
    CVelaCRC crc;
    // With an absolute name the directory descriptor is not used. A missing file still returns
    // true and leaves the table empty.
    EXPECT_TRUE(crc.LoadManifest(AT_FDCWD, "/nonexistent/q507.tmp"));
    EXPECT_EQ(crc.EntryCount(), 0u);
}

// Files with CRC-32 values from Python: one whose "%x" text has fewer than 8 digits,
// and one larger than a few read blocks.
TEST(VelaCRC, CheckFileCrcAgainstPythonZlib) {
    std::string dir = MakeTempDir("crc");
    // The script searches for an i whose CRC-32 is below 0x10000000, so its "%x" text has at most
    // seven digits. big.bin is 10000 bytes: two full 4096-byte blocks and one partial block. The
    // empty file's CRC is 0, written "0".
    const char* script =
        "import sys, zlib\n"
        "d = sys.argv[1]\n"
        "i = 0\n"
        "while zlib.crc32(b'short %d' % i) >= 0x10000000: i += 1\n"
        "files = {'short.txt': b'short %d' % i, 'big.bin': bytes((j * 7) % 251 for j in range(10000)),\n"
        "         'empty.txt': b''}\n"
        "for name, data in files.items():\n"
        "    open(d + '/' + name, 'wb').write(data)\n"
        "    print(name, '%x' % zlib.crc32(data))\n";
    WriteFile(dir + "/crc.py", script);
    // Each output line is "name hex", collected into crcs.
    ASSERT_EQ(RunProgram({PYTHON_PROGRAM, dir + "/crc.py", dir}, dir + "/crcs.txt"), 0);
    std::map<std::string, std::string> crcs;
    std::istringstream lines(ReadFile(dir + "/crcs.txt"));
    for (std::string name, value; lines >> name >> value;) crcs[name] = value;
    ASSERT_EQ(crcs.size(), 3u);
    // Guarantees the padded case really adds a leading zero.
    ASSERT_LT(crcs["short.txt"].size(), 8u);

    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Pads to eight digits, so a short CRC such as "abc12" becomes "000abc12".
    auto padded = [](const std::string& s) { return std::string(8 - s.size(), '0') + s; };
    struct Case {
        const char* file;
        std::string manifestCrc;
        bool match;
    } cases[] = {
        {"short.txt", crcs["short.txt"], true},
        {"short.txt", upper(crcs["short.txt"]), true},
        {"short.txt", padded(crcs["short.txt"]), false},  // leading zeros never match
        {"big.bin", crcs["big.bin"], true},
        {"big.bin", upper(crcs["big.bin"]), true},
        {"big.bin", crcs["short.txt"], false},
        {"empty.txt", "0", true},
        {"empty.txt", "", false},
    };
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (const Case& c : cases) {
        // The entry path uses '\' while the relative path uses '/', which shows the check converts
        // separators before the lookup. The second check drops the "x/" folder and so finds no
        // entry.
        CVelaCRC crc = FromText("<updatefiles>" + Entry(std::string("x\\") + c.file, c.manifestCrc) + "</updatefiles>");
        EXPECT_EQ(crc.CheckFileCrc(dirFd, c.file, std::string("x/") + c.file), c.match)
            << c.file << " " << c.manifestCrc;
        EXPECT_FALSE(crc.CheckFileCrc(dirFd, c.file, c.file)) << "not in the manifest";
    }
    // A link is never opened, even to a listed file.
    symlink((dir + "/short.txt").c_str(), (dir + "/link.txt").c_str());
    CVelaCRC crc = FromText("<updatefiles>" + Entry("link.txt", crcs["short.txt"]) + "</updatefiles>");
    EXPECT_FALSE(crc.CheckFileCrc(dirFd, "link.txt", "link.txt"));
    close(dirFd);
    fs::remove_all(dir);
}

// Stays -1 until the agent reports a result. It is atomic because the WaitFor predicate reads it
// while the agent may be setting it.
std::atomic<int> g_finished{-1};
int32_t OnFinished(int32_t result) {
    g_finished = result;
    return 0;
}

// The manifest that a real download leaves is read back, and every downloaded file
// passes its check.
TEST(VelaCRC, ManifestOfARealDownload) {
    // Python publishes three files and an update.lst line per file, "name\tlength\tcrc". The
    // server script serves that folder and writes its port to root/port.
    std::string root = MakeTempDir("crc-agent");
    std::string service = root + "/service", install = root + "/install";
    fs::create_directories(install);
    const char* script =
        "import os, sys, zlib\n"
        "d = sys.argv[1]\n"
        "i = 0\n"
        "while zlib.crc32(b'zero %d' % i) >= 0x10000000: i += 1\n"
        "files = {'readme.txt': b'new readme', 'Skin/皮肤.xml': b'<skin/>' * 1000,\n"
        "         'sub/deep/zero.bin': b'zero %d' % i}\n"
        "index = ''\n"
        "for name, data in files.items():\n"
        "    os.makedirs(os.path.dirname(os.path.join(d, name)) or d, exist_ok=True)\n"
        "    open(os.path.join(d, name), 'wb').write(data)\n"
        "    index += '%s\\t%d\\t%x\\n' % (name, len(data), zlib.crc32(data))\n"
        "open(os.path.join(d, 'update.lst'), 'w', encoding='utf-8').write(index)\n";
    WriteFile(root + "/publish.py", script);
    fs::create_directories(service);
    ASSERT_EQ(RunProgram({PYTHON_PROGRAM, root + "/publish.py", service}), 0);

    pid_t server = tav::Spawn(PYTHON_PROGRAM, {UPDATE_SERVER_SCRIPT, service, root + "/port"});
    ASSERT_GT(server, 0);
    int port = 0;
    // Waits until a port can be read or the server has ended, so a server that fails to start ends
    // the wait early and the port check then fails.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::ifstream in(root + "/port");
            return static_cast<bool>(in >> port) || tav::WaitProcess(server, 0, nullptr);
        },
        60000));
    ASSERT_GT(port, 0);
    {
        // The agent is scoped so that it is stopped and destroyed before the server is terminated.
        tav::PatchAgent agent(install);
        agent.setConfig("http://127.0.0.1:" + std::to_string(port) + "/", OnFinished, nullptr);
        int32_t count = 0, bytes = 0;
        float mb = 0;
        ASSERT_EQ(agent.checkUpdateFile(&count, &bytes, &mb), tav::PatchAgent::kOk);
        ASSERT_EQ(count, 3);
        ASSERT_TRUE(agent.startdownload());
        ASSERT_TRUE(WaitFor([] { return g_finished >= 0; }, 60000));
        agent.Stop();
    }
    kill(server, SIGTERM);
    tav::WaitProcess(server, 10000, nullptr);
    // The finish callback must report 1 before the manifest is read.
    ASSERT_EQ(g_finished.load(), 1);

    int installFd = open(install.c_str(), O_RDONLY | O_DIRECTORY);
    CVelaCRC crc;
    crc.LoadManifest(installFd, "q507.tmp");
    EXPECT_EQ(crc.EntryCount(), 3u) << ReadFile(install + "/q507.tmp");
    // The lookup path is upper-cased and uses '\'. Only ASCII letters change case, so the
    // non-ASCII bytes must match as written.
    EXPECT_TRUE(crc.FindManifestCrc("SKIN\\皮肤.XML")) << ReadFile(install + "/q507.tmp");
    int checked = 0;
    // Each downloaded regular file is checked through a descriptor of its own folder and its
    // '/'-separated path relative to update; exactly three must pass.
    for (const auto& e : fs::recursive_directory_iterator(install + "/update")) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), install + "/update").string();
        int dirFd = open(e.path().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(crc.CheckFileCrc(dirFd, e.path().filename().string(), rel)) << rel;
        close(dirFd);
        ++checked;
    }
    EXPECT_EQ(checked, 3);
    close(installFd);
    fs::remove_all(root);
}

}  // namespace
