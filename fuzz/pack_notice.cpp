// MSG_PACK_NOTIFICATION bodies as a neighbour sends them, walked group by group, and the
// same bytes decoded as one coded sequence list of every kind and parameter. Nothing is
// read past the body (an exact-size copy under ASan), no group gives more than the decode
// room, a sorted list built from the input encodes and decodes back to itself, and any set
// of 16-bit numbers (over the whole space), ordered from a base as the notifier orders a
// group, written as a notice group and walked back gives the same set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "peer/scheduler/KplPackNotice.h"

using namespace KPL_P2P;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    std::vector<uint8_t> body(data, data + size);

    int numbers = 0;
    const int groups = WalkPackNotice(body.data(), int(size), [&](uint8_t group, const uint16_t*, int count) {
        FUZZ_CHECK(count >= 0 && count <= kSeqListDecodeMax, "a group fits the decode room");
        FUZZ_CHECK(group < 0x80 || !(size > 12 && (data[12] & kPackNoticeCodedFlag)), "coded group numbers are 7 bits");
        numbers += count;
    });
    FUZZ_CHECK(groups == -1 ? size < size_t(kPackNoticeHeaderLength) : groups >= 0, "only short bodies have no header");
    FUZZ_CHECK(groups <= int(size) / 3 + 1, "every group takes at least 3 bytes");

    std::vector<uint16_t> out(kSeqListDecodeMax);
    for (uint8_t b = 0; b < 16; ++b) {
        for (uint8_t k = 0; k < 2; ++k) {
            const int n = DecodeSeqList(body.data(), int(size), k, b, out.data(), kSeqListDecodeMax);
            FUZZ_CHECK(n >= 0 && n <= kSeqListDecodeMax, "decode stays in its room");
        }
    }

    // A sorted list: the first two bytes as the start, each further byte a step of 0..255.
    if (size >= 2) {
        std::vector<uint16_t> seqs;
        uint32_t offset = 0;
        for (size_t i = 2; i < size && seqs.size() < 1000 && offset < 30000; ++i) {
            seqs.push_back(uint16_t(data[0] | data[1] << 8) + uint16_t(offset));
            offset += data[i] % 8 == 0 ? data[i] : data[i] % 3;
        }
        std::vector<uint8_t> coded(kSeqListOutputCapacity);
        SeqListCoding c;
        const int length = EncodeSeqList(seqs.data(), int(seqs.size()), coded.data(), int(coded.size()), &c);
        FUZZ_CHECK(length >= 0 && length <= int(2 * seqs.size()), "never longer than the plain list");
        std::vector<uint8_t> exact(coded.begin(), coded.begin() + length);
        const int n = DecodeSeqList(exact.data(), length, c.kind, c.param, out.data(), kSeqListDecodeMax);
        std::vector<uint16_t> want = seqs;
        if (c.param != 0) want.erase(std::unique(want.begin(), want.end()), want.end());
        FUZZ_CHECK(n == int(want.size()) && std::equal(want.begin(), want.end(), out.begin()), "round trip");
    }

    // Any numbers, each two bytes after the base's two.
    if (size >= 4) {
        const uint16_t base = uint16_t(data[0] | data[1] << 8);
        std::vector<uint16_t> seqs;
        for (size_t i = 2; i + 1 < size && seqs.size() < 1000; i += 2) seqs.push_back(uint16_t(data[i] | data[i + 1] << 8));
        std::sort(seqs.begin(), seqs.end(),
                  [base](uint16_t x, uint16_t y) { return uint16_t(x - base) < uint16_t(y - base); });
        std::vector<uint8_t> notice(kPackNoticeHeaderLength + 3 + kSeqListOutputCapacity);
        notice[12] = kPackNoticeCodedFlag;
        int length = kPackNoticeHeaderLength;
        FUZZ_CHECK(AppendCodedGroup(notice.data(), &length, int(notice.size()), 5, seqs.data(), int(seqs.size())),
                   "a group of at most 1000 numbers fits");
        notice.resize(size_t(length));
        std::vector<uint16_t> got;
        const int walked = WalkPackNotice(notice.data(), length, [&](uint8_t group, const uint16_t* s, int count) {
            FUZZ_CHECK(group == 5, "the group number reads back");
            got.insert(got.end(), s, s + count);
        });
        FUZZ_CHECK(walked == 1, "one group written, one walked");
        std::sort(seqs.begin(), seqs.end());
        seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        FUZZ_CHECK(got == seqs, "the walk gives the set the notifier wrote");
    }
    return 0;
}
