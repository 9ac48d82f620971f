// The sequence-list codings of pack notices, and the walk over a notice's groups.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "peer/packet/KplMediaPacket.h"
#include "peer/scheduler/KplPackNotice.h"

using namespace KPL_P2P;

namespace {

struct Encoded {
    SeqListCoding c;
    std::vector<uint8_t> bytes;
};

Encoded Encode(const std::vector<uint16_t>& seqs) {
    Encoded e;
    e.bytes.resize(kSeqListOutputCapacity);
    EXPECT_GE(EncodeSeqList(seqs.data(), int(seqs.size()), e.bytes.data(), kSeqListOutputCapacity, &e.c), 0);
    e.bytes.resize(size_t(e.c.length));
    return e;
}

std::vector<uint16_t> Decode(const std::vector<uint8_t>& bytes, uint8_t k, uint8_t b, int max = kSeqListDecodeMax) {
    std::vector<uint16_t> out(size_t(max) + 1, 0xABCD);
    const int n = DecodeSeqList(bytes.data(), int(bytes.size()), k, b, out.data(), max);
    EXPECT_EQ(out[size_t(max)], 0xABCD) << "wrote past the room given";
    out.resize(size_t(n));
    return out;
}

std::vector<uint16_t> WithoutRepeats(const std::vector<uint16_t>& v) {
    std::vector<uint16_t> out;
    for (uint16_t s : v)
        if (out.empty() || out.back() != s) out.push_back(s);
    return out;
}

}  // namespace

TEST(NoticeCodec, ChoosesTheShortestCodingAndRoundTrips) {
    struct Case {
        std::vector<uint16_t> seqs;
        uint8_t k, b;
        int length;
    } cases[] = {
        {{100, 101, 102, 103}, 1, 2, 3},           // delta b=2 (24 bits) ties runs b=3 (19 bits): delta stays
        {{65534, 65535, 0, 1}, 1, 2, 3},           // the wrap is one step each
        {{5}, 1, 0, 2},                            // every coding needs 3 bytes
        {{}, 1, 0, 0},
        {{10, 10, 11}, 1, 2, 3},                   // the delta coding drops the repeat
        {{1000, 2000, 3000, 4000, 5000}, 1, 0, 10},  // big steps: plain is shortest
    };
    for (const auto& c : cases) {
        const Encoded e = Encode(c.seqs);
        EXPECT_EQ(e.c.kind, c.k) << c.seqs.size();
        EXPECT_EQ(e.c.param, c.b) << c.seqs.size();
        EXPECT_EQ(e.c.length, c.length) << c.seqs.size();
        const auto want = e.c.param == 0 ? c.seqs : WithoutRepeats(c.seqs);
        EXPECT_EQ(Decode(e.bytes, e.c.kind, e.c.param), want);
    }
    // 40 consecutive numbers: one run of 40 needs b = 6 (16 + 6 bits), shorter than deltas.
    std::vector<uint16_t> run;
    for (int i = 0; i < 40; ++i) run.push_back(uint16_t(65520 + i));
    const Encoded e = Encode(run);
    EXPECT_EQ(e.c.kind, 0);
    EXPECT_EQ(e.c.param, 6);
    EXPECT_EQ(e.c.length, 3);
    EXPECT_EQ(Decode(e.bytes, 0, 6), run);
}

TEST(NoticeCodec, RunCodingOfTheWrapIsOneRun) {
    // (first 65534 in 16 bits, length 4 in 3 bits), LSB first.
    const std::vector<uint8_t> bytes = {0xFE, 0xFF, 0x04};
    EXPECT_EQ(Decode(bytes, 0, 3), (std::vector<uint16_t>{65534, 65535, 0, 1}));
}

TEST(NoticeCodec, MalformedListsStayInsideTheirBytes) {
    // Any b 0..15, either kind, lengths that end mid-field: never more than the room, never
    // past L (ASan watches the exact-size heap copies).
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(rng() % 40);
        for (auto& b : bytes) b = uint8_t(rng());
        const auto* heap = new std::vector<uint8_t>(bytes);
        for (uint8_t b = 0; b < 16; ++b)
            for (uint8_t k = 0; k < 2; ++k) Decode(*heap, k, b, 1 + int(rng() % 1024));
        delete heap;
    }
    // A run claiming 4095 numbers from a 12-bit length stops at the room.
    const std::vector<uint8_t> huge = {0x00, 0x00, 0xFF, 0x0F};
    EXPECT_EQ(Decode(huge, 0, 12).size(), size_t(kSeqListDecodeMax));
    EXPECT_EQ(Decode(huge, 0, 12, 10).size(), 10u);
    // b = 1 deltas of all ones: each bit is one number.
    const std::vector<uint8_t> ones = {0, 0, 0xFF, 0xFF};
    EXPECT_EQ(Decode(ones, 1, 1).size(), 17u);
}

TEST(NoticeCodec, WalkStopsAtTheFirstGroupThatDoesNotFit) {
    std::vector<uint8_t> body(kPackNoticeHeaderLength, 0);
    body[12] = kPackNoticeCodedFlag | 3;
    int length = kPackNoticeHeaderLength;
    body.resize(200);
    const std::vector<uint16_t> a = {1, 2, 3}, b = {9000};
    ASSERT_TRUE(AppendCodedGroup(body.data(), &length, 200, 0, a.data(), 3));
    ASSERT_TRUE(AppendCodedGroup(body.data(), &length, 200, 3, b.data(), 1));
    // A third group whose length claims more than is left.
    body[size_t(length)] = 2;
    body[size_t(length) + 1] = 0x10 * 5 & 0xFF;
    body[size_t(length) + 2] = 0;
    length += 3 + 2;  // only 2 of the 5 coded bytes
    std::vector<std::pair<int, std::vector<uint16_t>>> seen;
    const int groups = WalkPackNotice(body.data(), length, [&](uint8_t g, const uint16_t* s, int n) {
        seen.emplace_back(g, std::vector<uint16_t>(s, s + n));
    });
    EXPECT_EQ(groups, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 0);
    EXPECT_EQ(seen[0].second, a);
    EXPECT_EQ(seen[1].first, 3);
    EXPECT_EQ(seen[1].second, b);

    PackNoticeHeader h;
    EXPECT_FALSE(ReadPackNoticeHeader(body.data(), 12, &h));
    EXPECT_EQ(WalkPackNotice(body.data(), 12, [](uint8_t, const uint16_t*, int) {}), -1);

    // Plain groups: a 4-byte tail is not a group; a count beyond the body ends the walk.
    std::vector<uint8_t> plain(kPackNoticeHeaderLength, 0);
    for (uint8_t x : {uint8_t(1), uint8_t(2), uint8_t(0), uint8_t(7), uint8_t(0), uint8_t(8), uint8_t(0)}) plain.push_back(x);
    for (uint8_t x : {uint8_t(0), uint8_t(0xFF), uint8_t(0x00), uint8_t(1)}) plain.push_back(x);
    seen.clear();
    EXPECT_EQ(WalkPackNotice(plain.data(), int(plain.size()), [&](uint8_t g, const uint16_t* s, int n) {
                  seen.emplace_back(g, std::vector<uint16_t>(s, s + n));
              }),
              1);
    EXPECT_EQ(seen[0].second, (std::vector<uint16_t>{7, 8}));
}

// Random sorted lists through both codecs, both ways: the Python codec decodes ours and
// encodes its own, which ours must match byte for byte and decode.
TEST(NoticeCodec, AgreesWithTheReferenceCodecOnRandomLists) {
    const int kLists = 100000;
    std::mt19937 rng(2026);
    std::vector<std::vector<uint16_t>> lists;
    std::vector<Encoded> ours;
    char inPath[] = "/tmp/notice_codec_in_XXXXXX";
    const int fd = mkstemp(inPath);
    ASSERT_NE(fd, -1);
    close(fd);
    const std::string outPath = std::string(inPath) + ".out";
    {
        std::ofstream in(inPath);
        const int spreads[] = {8, 64, 600, 32000};
        for (int i = 0; i < kLists; ++i) {
            const int n = rng() % 8 == 0 ? int(rng() % 300) : int(rng() % 24);
            const int spread = spreads[rng() % 4];
            const uint16_t base = uint16_t(rng());
            std::vector<int> offsets;
            for (int j = 0; j < n; ++j) {
                if (!offsets.empty() && rng() % 3 == 0)
                    offsets.push_back(std::min(offsets.back() + int(rng() % 2), spread - 1));  // runs and repeats
                else
                    offsets.push_back(int(rng() % uint32_t(spread)));
            }
            std::sort(offsets.begin(), offsets.end());
            std::vector<uint16_t> seqs;
            for (int o : offsets) seqs.push_back(uint16_t(base + o));
            Encoded e = Encode(seqs);
            for (uint16_t s : seqs) in << s << ' ';
            in << "| " << int(e.c.kind) << ' ' << int(e.c.param) << ' ';
            for (uint8_t b : e.bytes) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b);
                in << hex;
            }
            in << '\n';
            lists.push_back(std::move(seqs));
            ours.push_back(std::move(e));
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execl(PYTHON3, PYTHON3, NOTICE_CODEC, inPath, outPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(inPath);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reference codec refused our encoding";

    std::ifstream out(outPath);
    std::string line;
    int i = 0;
    int mismatches = 0;
    while (std::getline(out, line) && i < kLists) {
        std::istringstream fields(line);
        int k = 0, b = 0;
        std::string hex;
        fields >> k >> b >> hex;
        std::vector<uint8_t> theirs;
        for (size_t j = 0; j + 1 < hex.size(); j += 2) theirs.push_back(uint8_t(std::stoi(hex.substr(j, 2), nullptr, 16)));
        const Encoded& e = ours[size_t(i)];
        const auto want = b == 0 ? lists[size_t(i)] : WithoutRepeats(lists[size_t(i)]);
        if (k != e.c.kind || b != e.c.param || theirs != e.bytes || Decode(theirs, uint8_t(k), uint8_t(b)) != want) {
            if (++mismatches < 5) ADD_FAILURE() << "list " << i << " of " << lists[size_t(i)].size() << " numbers";
        }
        ++i;
    }
    std::remove(outPath.c_str());
    EXPECT_EQ(i, kLists);
    EXPECT_EQ(mismatches, 0);
}
