// The FLV index: hand-made files for the rules, and files made by ffmpeg checked against
// ffprobe's packet list.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rtmp/FLVDecoder.h"

// Passed to posix_spawnp so ffmpeg and ffprobe inherit PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Describes one tag for MakeFlv: its type, its timestamp, and its data size in bytes.
struct Tag {
    uint8_t type;
    uint32_t timestamp;  // the extension byte gets bits 24..31
    uint32_t size;
};

// Builds the file in order: the FLV signature, the version, flags 5 and the big-endian header
// size, zero padding up to that size, and a 4-byte zero previous-size field. Then comes each tag's
// 11-byte header, its data and its 4-byte trailer. With the defaults, the first tag starts at 9 +
// 4 = 13.
std::vector<uint8_t> MakeFlv(const std::vector<Tag>& tags, uint8_t version = 1, uint32_t headerSize = 9) {
    std::vector<uint8_t> out = {'F', 'L', 'V', version, 5};
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(headerSize >> s));
    // A headerSize above 9 pads with zeros, which lets a test check that the decoder honours the
    // header-size field.
    out.resize(headerSize, 0);
    out.insert(out.end(), 4, 0);
    for (const Tag& t : tags) {
        out.push_back(t.type);
        for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(t.size >> s));
        for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(t.timestamp >> s));
        out.push_back(static_cast<uint8_t>(t.timestamp >> 24));
        out.insert(out.end(), 3, 0);
        // The data bytes are i*7 + type, so a type 8 tag of size 5 holds 8, 15, 22, 29, 36.
        for (uint32_t i = 0; i < t.size; ++i) out.push_back(static_cast<uint8_t>(i * 7 + t.type));
        // Each trailer holds the tag's data size plus its 11 header bytes, as FLV's
        // previous-tag-size field does.
        const uint32_t previous = t.size + 11;
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(previous >> s));
    }
    return out;
}

class FlvFiles : public ::testing::Test {
protected:
    // The pid and the test name in the folder name keep concurrent runs and tests from sharing
    // files.
    void SetUp() override {
        folder = fs::temp_directory_path() / ("flvtest_" + std::to_string(getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (folder / name).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Runs a tool with its standard output into a file; its exit code.
    int Run(const std::vector<std::string>& args, const std::string& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is redirected; error output still goes to the test's own stream.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        // Waits without a time limit.
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path folder;
};

TEST_F(FlvFiles, IndexesTagsAndPlaysThemWhenDue) {
    CVelaFLVDecoder decoder;
    ASSERT_TRUE(decoder.Open(Write("a.flv", MakeFlv({{18, 0, 30}, {9, 0, 20}, {9, 40, 21}, {8, 80, 5}}))));
    ASSERT_EQ(decoder.TagCount(), 4u);
    // The tags are laid out as follows: tag 0 starts at 13, and tag 1 starts at 13 + 30 data + 11
    // header + 4 trailer = 58. tagSize counts the header, the data and the trailer (11 + 20 + 4 =
    // 35). previousTagSize is the value in this tag's own trailer (20 + 11 = 31).
    EXPECT_EQ(decoder.Tags()[0].tagOffset, 13u);
    EXPECT_EQ(decoder.Tags()[1].tagOffset, 13u + 30 + 15);
    EXPECT_EQ(decoder.Tags()[1].dataOffset, decoder.Tags()[1].tagOffset + 11);
    EXPECT_EQ(decoder.Tags()[1].tagSize, 35u);
    EXPECT_EQ(decoder.Tags()[1].previousTagSize, 31u);
    ASSERT_NE(decoder.MetadataTag(), nullptr);
    EXPECT_EQ(decoder.MetadataTag()->tagType, 18);
    // Index 0 holds the type 18 script tag, so the first media tag is at index 1.
    EXPECT_EQ(decoder.FirstMediaIndex(), 1u);
    EXPECT_TRUE(decoder.HasAudio());
    EXPECT_TRUE(decoder.HasVideo());
    EXPECT_TRUE(fs::path(decoder.Path()).is_absolute());

    // Seek moves to the first tag strictly later than the time given. Here that is the tag at 80,
    // so a limit of 79 yields nothing.
    EXPECT_TRUE(decoder.Seek(40));
    EXPECT_EQ(decoder.NextTagUpTo(79), nullptr);
    const FlvTagRecord* tag = decoder.NextTagUpTo(80);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->timestamp, 80u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(decoder.ReadTagData(*tag, data));
    EXPECT_EQ(data, (std::vector<uint8_t>{8, 15, 22, 29, 36}));
    // NextTagUpTo returns the next tag only when its timestamp is within the limit, and moves past
    // it.
    EXPECT_EQ(decoder.NextTagUpTo(100000), nullptr);  // the end
    // After the last tag has been played, no tag is later than 80, so the position stays at 4,
    // past the end.
    EXPECT_FALSE(decoder.Seek(80));                    // nothing later: unchanged
    EXPECT_EQ(decoder.CurrentIndex(), 4u);
    // No tag is later than 0 except those at 40 and 80, so the tag at 40 comes next.
    EXPECT_TRUE(decoder.Seek(0));
    EXPECT_EQ(decoder.NextTagUpTo(40)->timestamp, 40u);
}

TEST_F(FlvFiles, RefusedAndCutFiles) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool opens;
        uint32_t tags;
    };
    std::vector<uint8_t> cut = MakeFlv({{9, 0, 20}, {9, 40, 50}});
    // The first tag stays whole and is indexed, but the second stops partway through its data.
    cut.resize(cut.size() - 10);  // the second tag ends inside its data
    std::vector<uint8_t> noPrevious = MakeFlv({{9, 0, 20}});
    // Cutting 2 bytes off the only trailer leaves no whole tag, yet the file still opens.
    noPrevious.resize(noPrevious.size() - 2);
    std::vector<uint8_t> huge = MakeFlv({{9, 0, 20}});
    // The size 0xFFFFF5 plus the 11 header bytes is 0x1000000, which no longer fits in 24 bits;
    // the padding below makes the file long enough, so length is not why this tag is refused.
    const std::vector<uint8_t> hugeTag = {9, 0xFF, 0xFF, 0xF5, 0, 0, 0, 0, 0, 0, 0};
    huge.insert(huge.end(), hugeTag.begin(), hugeTag.end());
    huge.resize(huge.size() + 0xFFFFF5 + 4);
    const Case cases[] = {
        {"version 2", MakeFlv({{9, 0, 20}}, 2), false, 0},
        {"short header", {'F', 'L', 'V', 1, 5, 0, 0}, false, 0},
        {"not FLV", {'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0}, false, 0},
        {"header size 12", MakeFlv({{9, 0, 20}}, 1, 12), true, 1},
        {"cut inside a tag", cut, true, 1},
        {"cut inside the previous-size field", noPrevious, true, 0},
        {"tag span beyond 24 bits", huge, true, 1},
        {"no media", MakeFlv({{18, 0, 10}}), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVelaFLVDecoder decoder;
        EXPECT_EQ(decoder.Open(Write("case.flv", c.bytes)), c.opens);
        EXPECT_EQ(decoder.TagCount(), c.tags);
        if (c.opens) {
            // A file with no tags, or with only a metadata tag at byte 13, gives nothing to play
            // even with the largest limit; in the header size 12 case, byte 13 is padding.
            EXPECT_EQ(decoder.NextTagUpTo(0xFFFFFFFF) == nullptr, c.tags == 0 || c.bytes[13] == 18);
        }
    }
    CVelaFLVDecoder decoder;
    EXPECT_FALSE(decoder.Open((folder / "missing.flv").string()));
    // A wildcard pattern is not expanded, so no file matches.
    EXPECT_FALSE(decoder.Open((folder / "*.flv").string()));  // no wildcards
    EXPECT_FALSE(decoder.Open(""));
}

TEST_F(FlvFiles, TimestampsStay24Bit) {
    CVelaFLVDecoder decoder;
    // The second timestamp puts 0x10 in the low 24 bits and 1 in the extension byte.
    ASSERT_TRUE(decoder.Open(Write("wrap.flv", MakeFlv({{9, 0xFFFFF0, 4}, {9, 0x1000010, 4}}))));
    ASSERT_EQ(decoder.TagCount(), 2u);
    EXPECT_EQ(decoder.Tags()[0].timestamp, 0xFFFFF0u);
    // The decoder keeps only the low 24 bits, and the extension byte stays in the raw
    // extension-and-stream-id field.
    EXPECT_EQ(decoder.Tags()[1].timestamp, 0x10u);
    EXPECT_EQ(decoder.Tags()[1].extensionAndStreamId[0], 1);
}

// ffprobe gives each packet's tag offset, timestamp and size without the one-byte codec
// header of audio and video tags.
TEST_F(FlvFiles, IndexMatchesFfprobePackets) {
    const std::string file = (folder / "made.flv").string();
    ASSERT_EQ(Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
                   "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "flv1", "-c:a", "libmp3lame",
                   "-ar", "44100", file},
                  (folder / "ffmpeg.out").string()),
              0);
    const std::string listing = (folder / "packets.csv").string();
    ASSERT_EQ(Run({"ffprobe", "-v", "error", "-show_entries", "packet=pos,dts,size", "-of", "csv=p=0", file}, listing),
              0);
    struct Packet {
        uint64_t pos;
        uint32_t dts, size;
    };
    std::vector<Packet> packets;
    std::ifstream in(listing);
    std::string line;
    // Fields are read in the order dts, size, pos; lines that do not parse are skipped.
    while (std::getline(in, line)) {
        Packet p{};
        char comma;
        std::istringstream fields(line);
        if (fields >> p.dts >> comma >> p.size >> comma >> p.pos) packets.push_back(p);
    }
    // Two seconds at 25 frames per second already make 50 video packets, and audio packets add to
    // that.
    ASSERT_GT(packets.size(), 50u);

    CVelaFLVDecoder decoder;
    ASSERT_TRUE(decoder.Open(file));
    std::vector<const FlvTagRecord*> media;
    for (const FlvTagRecord& t : decoder.Tags())
        if (t.tagType == 8 || t.tagType == 9) media.push_back(&t);
    ASSERT_EQ(media.size(), packets.size());
    for (size_t i = 0; i < media.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i]->tagOffset, packets[i].pos);
        EXPECT_EQ(media[i]->timestamp, packets[i].dts);
        // The extra byte is the codec header that ffprobe leaves out.
        EXPECT_EQ(media[i]->dataSize, packets[i].size + 1);
    }
    ASSERT_NE(decoder.MetadataTag(), nullptr);

    // A copy cut in the middle of a tag: the index ends before it.
    std::ifstream whole(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // The cut lands 5 bytes into the 11-byte header of the middle media tag.
    const uint64_t cutAt = media[media.size() / 2]->tagOffset + 5;
    bytes.resize(cutAt);
    CVelaFLVDecoder truncated;
    ASSERT_TRUE(truncated.Open(Write("cut.flv", bytes)));
    ASSERT_GT(truncated.TagCount(), 0u);
    EXPECT_LE(truncated.LastTag()->tagOffset + truncated.LastTag()->tagSize, cutAt);
    // The index must end exactly where the cut tag begins, so a partial tag is never indexed.
    EXPECT_EQ(truncated.LastTag()->tagOffset + truncated.LastTag()->tagSize, media[media.size() / 2]->tagOffset);
}

}  // namespace
