/*
 * Tests the MD5 class against known digests, against calls made out of its update-finalize-read
 * order, and against md5sum on a large input fed in uneven pieces.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/MD5.h"

TEST(MD5, Rfc1321Suite) {
    struct Case {
        const char* in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        MD5 md5(c.in);
        EXPECT_EQ(md5.hex_digest(), c.hex) << '"' << c.in << '"';
        // The raw digest is the 16 bytes that the 32 hex characters spell out.
        EXPECT_EQ(md5.raw_digest().size(), 16u);
    }
}

TEST(MD5, MisuseLeavesDigestUnchanged) {
    MD5 early;
    early.update("abc");
    // Misuse is reported on standard error, which is captured here so that each message can be
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(early.hex_digest(), "");
    EXPECT_EQ(early.raw_digest(), "");
    early.finalize();
    // An update after finalize is refused, so the digest below stays that of "abc".
    early.update("more");
    early.finalize();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(early.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_NE(err.find("MD5::update:  Can't update a finalized digest!\n"), std::string::npos);
    EXPECT_NE(err.find("MD5::finalize:  Already finalized this digest!"), std::string::npos);
    EXPECT_NE(err.find("MD5::hex_digest:  Can't get digest if you haven't finalized the digest!"), std::string::npos);
}

// Odd-sized pieces of a large input against coreutils md5sum.
TEST(MD5, ChunkedFeedMatchesMd5sum) {
    // A fixed seed makes the random input, and so any failure, repeat from run to run.
    std::mt19937 rng(7);
    // The extra 17 bytes leave a final block that is not a multiple of 64 bytes.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto path = std::filesystem::temp_directory_path() / ("tav-md5-" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    std::string cmd = "md5sum " + path.string();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // The 33 zeroed bytes leave room for a terminator after the 32 hex digits that md5sum prints
    // first.
    char expected[33] = {};
    ASSERT_EQ(fread(expected, 1, 32, p), 32u);
    pclose(p);
    std::filesystem::remove(path);

    // Steps of 55, 63, 64 and 65 straddle the 64-byte block and the point where padding still fits
    // in one block, so partial blocks carried between updates are exercised.
    for (size_t step : {1u, 3u, 55u, 63u, 64u, 65u, 4097u}) {
        MD5 md5;
        size_t limit = step == 1 ? 200000 : data.size();  // byte-wise over a prefix keeps it quick
        for (size_t i = 0; i < limit; i += step) md5.update(data.data() + i, std::min(step, limit - i));
        md5.finalize();
        if (limit == data.size()) {
            EXPECT_EQ(md5.hex_digest(), expected) << "step " << step;
        } else {
            // The byte-wise run covers only a prefix, so it is compared with a one-shot digest of
            // that same prefix.
            EXPECT_EQ(md5.hex_digest(), MD5(std::string_view(data).substr(0, limit)).hex_digest());
        }
    }
}
