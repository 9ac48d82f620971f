// The version record reader against our own builds, readelf's reading of them, a note
// added to a system program by objcopy, and broken files.
#include "platform/FileVersionInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs a command through the shell with stderr folded into stdout and returns all output; if popen
// fails the result is empty.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The descriptor of the "TAV" note as readelf -n prints it, as 32-bit words.
std::vector<uint32_t> ReadelfWords(const std::string& file) {
    // Scanning takes hex bytes only from the first description data line after a line naming TAV
    // with a hex value; 17 is the length of the searched label.
    std::istringstream out(Shell("readelf -n -W '" + file + "'"));
    std::string line;
    bool ours = false;
    std::vector<unsigned> bytes;
    while (std::getline(out, line)) {
        if (line.find("TAV") != std::string::npos && line.find("0x") != std::string::npos) ours = true;
        size_t at = line.find("description data:");
        if (ours && at != std::string::npos) {
            std::istringstream hex(line.substr(at + 17));
            unsigned b;
            while (hex >> std::hex >> b) bytes.push_back(b);
            break;
        }
    }
    std::vector<uint32_t> words;
    // Bytes are joined little-endian, four at a time: bytes 01 02 03 04 become 0x04030201. A
    // trailing group of fewer than four is dropped.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        words.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (uint32_t(bytes[i + 3]) << 24));
    }
    return words;
}

std::vector<uint32_t> Fields(const CFileVersionInfo& info) {
    // Reads thirteen consecutive 32-bit fields starting at the signature, so it relies on the
    // fixed record holding them contiguously in that order. The translations are appended after
    // them, matching the descriptor layout that readelf shows.
    const uint32_t* f = &info.FixedFileInfo().dwSignature;
    std::vector<uint32_t> words(f, f + 13);
    for (uint32_t t : info.Translations()) words.push_back(t);
    return words;
}

class FileVersionInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tavverXXXXXX";
        dir = mkdtemp(templ);
    }
    void TearDown() override { fs::remove_all(dir); }

    // /bin/true with a note section written by Python.
    std::string WithNote(const char* name, const std::string& pythonDescriptor) {
        std::string note = dir + "/" + name + ".bin", out = dir + "/" + name;
        // The note is namesz 4, descsz, type 1, the padded name TAV, then the descriptor. This is
        // the standard ELF note layout, which objcopy copies in as a section.
        std::string script = "import struct,sys; d=" + pythonDescriptor +
                             "; sys.stdout.buffer.write(struct.pack('<III',4,len(d),1)+b'TAV\\0'+d)";
        Shell(std::string(PYTHON3) + " -c \"" + script + "\" > " + note);
        Shell("objcopy --add-section .note.tav.version=" + note + " /bin/true " + out);
        return out;
    }

    std::string dir;
};

// A refused read must leave the object as if empty: not valid, all thirteen fixed fields zero and
// no translations.
void ExpectZero(const CFileVersionInfo& info, const std::string& what) {
    EXPECT_FALSE(info.IsValid()) << what;
    for (uint32_t w : Fields(info)) EXPECT_EQ(w, 0u) << what;
    EXPECT_TRUE(info.Translations().empty()) << what;
}

TEST_F(FileVersionInfoTest, OurBuildsCarryTheProjectVersion) {
    // Both built programs are checked. The expected parts come from build definitions, and file
    // and product versions must both match them.
    for (const char* file : {TAVMUSIC, REGSVR32}) {
        CFileVersionInfo info;
        ASSERT_TRUE(info.Create(std::string(file))) << file;
        EXPECT_TRUE(info.IsValid());
        EXPECT_EQ(info.FixedFileInfo().dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(info.FixedFileInfo().dwFileType, 1u);
        const int expected[4] = {TAV_VERSION_0, TAV_VERSION_1, TAV_VERSION_2, TAV_VERSION_3};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(info.FileVersion(i), expected[i]) << file << " part " << i;
            EXPECT_EQ(info.ProductVersion(i), expected[i]) << file << " part " << i;
        }
        ASSERT_EQ(info.Translations().size(), 1u);
        EXPECT_EQ(info.Translations()[0], 0x04B00804u);
        // readelf reads the same record.
        EXPECT_EQ(ReadelfWords(file), Fields(info)) << Shell(std::string("readelf -n ") + file);
    }
}

TEST_F(FileVersionInfoTest, ANoteAddedByObjcopy) {
    // File version words (2<<16)|1 and (4<<16)|726 read back as 2, 1, 4, 726, high half before low
    // half. The two trailing 16-bit values pack into one translation word.
    std::string file = WithNote(
        "noted", "struct.pack('<13I2H',0xFEEF04BD,0x10000,(2<<16)|1,(4<<16)|726,(3<<16)|0,(0<<16)|1,0x3F,0,0,1,0,0,0,"
                 "0x0804,0x04B0)");
    CFileVersionInfo info;
    ASSERT_TRUE(info.Create(file)) << Shell("readelf -n " + file);
    EXPECT_EQ(ReadelfWords(file), Fields(info));
    int file4[4], product4[4];
    for (int i = 0; i < 4; ++i) {
        file4[i] = info.FileVersion(i);
        product4[i] = info.ProductVersion(i);
    }
    EXPECT_EQ(std::vector<int>(file4, file4 + 4), (std::vector<int>{2, 1, 4, 726}));
    EXPECT_EQ(std::vector<int>(product4, product4 + 4), (std::vector<int>{3, 0, 0, 1}));

    // Every truncation of it is refused cleanly.
    std::string cut = dir + "/cut";
    fs::copy_file(file, cut);
    // Cuts the copy one byte at a time, from one byte short of full down to empty, so a missing
    // byte anywhere, in the header or in the note, must make Create fail.
    for (auto size = static_cast<off_t>(fs::file_size(file)) - 1; size >= 0; --size) {
        ASSERT_EQ(truncate(cut.c_str(), size), 0);
        CFileVersionInfo broken;
        EXPECT_FALSE(broken.Create(cut)) << size;
    }
}

TEST_F(FileVersionInfoTest, FilesWithoutAValidRecord) {
    std::ofstream(dir + "/text.txt") << "just text, not a program\n";
    std::string elf32 = dir + "/elf32";
    // A copy of a real build with only the class byte changed, so everything except the class
    // still looks like a valid program.
    fs::copy_file(TAVMUSIC, elf32);
    {
        std::fstream f(elf32, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4);
        f.put(1);  // ELFCLASS32
    }
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"no note", "/bin/true"},
        {"descriptor without a table",
         WithNote("bare", "struct.pack('<13I',0xFEEF04BD,0x10000,1,1,1,1,0x3F,0,0,1,0,0,0)")},
        {"wrong signature",
         WithNote("wrong", "struct.pack('<13I2H',0xFEEF04BE,0x10000,1,1,1,1,0x3F,0,0,1,0,0,0,0x0804,0x04B0)")},
        {"short descriptor", WithNote("short", "struct.pack('<4I',0xFEEF04BD,0x10000,1,1)")},
        {"ELF32", elf32},
        {"text file", dir + "/text.txt"},
        {"missing file", dir + "/missing"},
        {"empty name", ""},
        {"a folder", dir},
    };
    for (auto& c : cases) {
        CFileVersionInfo info;
        EXPECT_FALSE(info.Create(c.file)) << c.what;
        ExpectZero(info, c.what);
    }
    CFileVersionInfo info;
    // The pointer overload must also fail on null and leave all fields zero.
    EXPECT_FALSE(info.Create(static_cast<const void*>(nullptr)));
    ExpectZero(info, "null module");
    // A valid read followed by a failing one leaves nothing of the first.
    ASSERT_TRUE(info.Create(std::string(TAVMUSIC)));
    // /bin/true has no note, so this read fails after a successful one and must clear what that
    // one filled.
    EXPECT_FALSE(info.Create(std::string("/bin/true")));
    ExpectZero(info, "after a valid one");
}

}  // namespace
