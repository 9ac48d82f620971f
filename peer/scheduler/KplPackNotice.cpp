/*
 * Encodes and decodes the sequence-number lists of pack notices and walks the groups of a notice.
 * EncodeSeqList measures each candidate coding by running it through a BitWriter that only counts,
 * then writes the shortest one for real. AppendCodedGroup puts a 3-byte header in front of that
 * result. WalkPackNotice reads each group header and hands the coded bytes to DecodeSeqList, whose
 * BitReader reads bits least significant first, in the order the writer uses.
 */
#include "peer/scheduler/KplPackNotice.h"

#include <cstring>
#include <vector>

namespace KPL_P2P {

namespace {

// Writes fields into a byte buffer, or only counts their bits when out is null.
class BitWriter {
public:
    BitWriter(uint8_t* out, int capacity) : out_(out), capacity_(capacity) {
        // Zeroing first is needed because Put only ORs in the one bits.
        if (out_ && capacity_ > 0) std::memset(out_, 0, size_t(capacity_));
    }
    void Put(uint32_t value, int width) {
        for (int i = 0; i < width; ++i, ++bits_) {
            if (!out_ || !((value >> i) & 1u)) continue;
            const int64_t byte = bits_ / 8;
            // Bits beyond capacity are counted but not stored, so Bits and Bytes still report the
            // full size.
            if (byte < capacity_) out_[byte] |= uint8_t(1u << (bits_ % 8));
        }
    }
    int64_t Bits() const { return bits_; }
    int64_t Bytes() const { return (bits_ + 7) / 8; }

private:
    uint8_t* out_;
    int capacity_;
    int64_t bits_ = 0;
};

class BitReader {
public:
    BitReader(const uint8_t* bytes, int length) : bytes_(bytes), bits_(int64_t(length) * 8) {}
    int64_t Left() const { return bits_ - pos_; }
    uint32_t Get(int width) {
        uint32_t v = 0;
        // Reading stops at the end, and any missing high bits stay 0.
        for (int i = 0; i < width && pos_ < bits_; ++i, ++pos_) {
            if ((bytes_[pos_ / 8] >> (pos_ % 8)) & 1u) v |= 1u << i;
        }
        return v;
    }

private:
    const uint8_t* bytes_;
    int64_t bits_;
    int64_t pos_ = 0;
};

void WriteDelta(const uint16_t* seqs, int count, int b, BitWriter& w) {
    // Example with b = 3 (steps up to 7): for 100, 103, 120 it writes 100 in 16 bits, then 3 in 3
    // bits. The step of 17 is too big, so it writes 0 and then 120 in 16 bits, and finally the
    // closing 0. That is 41 bits, or 6 bytes.
    const uint32_t maxStep = (1u << b) - 1;
    uint16_t prev = seqs[0];
    w.Put(prev, 16);
    for (int i = 1; i < count; ++i) {
        // The forward step around the circle: a number behind prev (lists spanning more
        // than half the space) is written in full rather than lost.
        const uint16_t d = uint16_t(seqs[i] - prev);
        // A repeated number is written once.
        if (d == 0) continue;
        if (d <= maxStep) {
            w.Put(d, b);
        } else {
            w.Put(0, b);
            w.Put(seqs[i], 16);
        }
        prev = seqs[i];
    }
    w.Put(0, b);
}

void WriteRuns(const uint16_t* seqs, int count, int b, BitWriter& w) {
    const uint32_t maxRun = (1u << b) - 1;
    uint16_t first = seqs[0];
    uint16_t last = seqs[0];
    uint32_t run = 1;
    for (int i = 1; i < count; ++i) {
        if (seqs[i] == last) continue;
        // Only a number one above the last joins a run, and a run stops at 2^b - 1. Example with b
        // = 2: 10, 11, 12, 13, 20 gives (10, 3), (13, 1), (20, 1), which is 54 bits, or 7 bytes.
        if (seqs[i] == uint16_t(last + 1) && run < maxRun) {
            last = seqs[i];
            ++run;
            continue;
        }
        w.Put(first, 16);
        w.Put(run, b);
        first = last = seqs[i];
        run = 1;
    }
    w.Put(first, 16);
    w.Put(run, b);
}

void WriteCoding(const uint16_t* seqs, int count, const SeqListCoding& c, BitWriter& w) {
    // b = 0 means the plain list, whatever the kind.
    if (c.param == 0) {
        for (int i = 0; i < count; ++i) w.Put(seqs[i], 16);
    } else if (c.kind == 1) {
        WriteDelta(seqs, count, c.param, w);
    } else {
        WriteRuns(seqs, count, c.param, w);
    }
}

uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

int EncodeSeqList(const uint16_t* seqs, int count, uint8_t* out, int capacity, SeqListCoding* coding) {
    if (count < 0 || !coding) return -1;
    SeqListCoding best;  // the plain list
    // Example: 100 consecutive numbers take 200 bytes plain, 27 as delta with b = 2, and 3 as a
    // single run with b = 7. b = 8 also gives 3 bytes, but it is not strictly shorter, so b = 7
    // stays.
    int64_t bestLength = int64_t(count) * 2;
    if (count > 0) {
        auto consider = [&](uint8_t kind, uint8_t b) {
            SeqListCoding c{kind, b, 0};
            BitWriter counter(nullptr, 0);
            WriteCoding(seqs, count, c, counter);
            if (counter.Bytes() < bestLength) {
                best = c;
                bestLength = counter.Bytes();
            }
        };
        for (uint8_t b = 2; b <= 8; ++b) consider(1, b);
        for (uint8_t b = 2; b <= 12; ++b) consider(0, b);
    }
    // An empty list gives length 0 with the default coding (kind 1, b = 0) and needs no out
    // buffer.
    if (bestLength > capacity || (bestLength > 0 && !out)) return -1;
    BitWriter w(out, int(bestLength));
    WriteCoding(seqs, count, best, w);
    best.length = int(bestLength);
    *coding = best;
    return best.length;
}

int DecodeSeqList(const uint8_t* bytes, int length, uint8_t kind, uint8_t param, uint16_t* out, int max) {
    if (!bytes || length <= 0 || max <= 0) return 0;
    const int b = param & 0x0F;
    int n = 0;
    if (b == 0) {
        // In the plain list an odd last byte is ignored.
        for (int i = 0; i + 1 < length && n < max; i += 2) out[n++] = ReadU16(bytes + i);
        return n;
    }
    BitReader r(bytes, length);
    if (kind & 1) {
        if (r.Left() < 16) return 0;
        uint16_t prev = uint16_t(r.Get(16));
        out[n++] = prev;
        // A 0 step followed by at least 16 bits is an escape to a full number. Otherwise it is the
        // closing 0, since the encoder leaves fewer than 8 padding bits after it.
        while (n < max && r.Left() >= b) {
            const uint32_t step = r.Get(b);
            if (step != 0) {
                prev = uint16_t(prev + step);
            } else if (r.Left() >= 16) {
                prev = uint16_t(r.Get(16));
            } else {
                break;
            }
            out[n++] = prev;
        }
        return n;
    }
    // Each pair needs 16 + b bits, so the padding after the last pair is never read as a pair. A
    // run of 0 adds no numbers.
    while (n < max && r.Left() >= 16 + b) {
        const uint16_t first = uint16_t(r.Get(16));
        const uint32_t run = r.Get(b);
        for (uint32_t i = 0; i < run && n < max; ++i) out[n++] = uint16_t(first + i);
    }
    return n;
}

bool ReadPackNoticeHeader(const uint8_t* body, int length, PackNoticeHeader* header) {
    if (!body || length < kPackNoticeHeaderLength || !header) return false;
    header->senderId = ReadU32(body + 1);
    header->baseSeq = ReadU16(body + 5);
    header->baseTimestamp = ReadU32(body + 7);
    header->layer = body[12] & 0x0F;
    header->coded = (body[12] & kPackNoticeCodedFlag) != 0;
    return true;
}

int WalkPackNotice(const uint8_t* body, int length,
                   const std::function<void(uint8_t group, const uint16_t* seqs, int count)>& visit) {
    PackNoticeHeader header;
    if (!ReadPackNoticeHeader(body, length, &header)) return -1;
    std::vector<uint16_t> seqs(kSeqListDecodeMax);
    int groups = 0;
    int pos = kPackNoticeHeaderLength;
    for (;;) {
        const int left = length - pos;
        int count = 0;
        uint8_t group = 0;
        if (header.coded) {
            if (left < 3) break;
            const uint16_t word = ReadU16(body + pos + 1);
            const int coded = word >> 4;
            // Example: with 7 bytes left and L = 5, 5 > 4, so the walk stops without visiting this
            // group.
            if (coded > left - 3) break;
            group = body[pos] & 0x7F;
            count = DecodeSeqList(body + pos + 3, coded, body[pos] >> 7, uint8_t(word & 0x0F), seqs.data(),
                                  kSeqListDecodeMax);
            pos += 3 + coded;
        } else {
            // With fewer than 5 bytes left, a plain group ends the walk, even one whose count is
            // 0.
            if (left < 5) break;
            const int n = ReadU16(body + pos + 1);
            if (n > (left - 3) / 2) break;
            group = body[pos];
            // Numbers past kSeqListDecodeMax are dropped, but pos still skips all n of them.
            for (int i = 0; i < n && count < kSeqListDecodeMax; ++i) seqs[size_t(count++)] = ReadU16(body + pos + 3 + 2 * i);
            pos += 3 + 2 * n;
        }
        ++groups;
        visit(group, seqs.data(), count);
    }
    return groups;
}

bool AppendCodedGroup(uint8_t* body, int* length, int capacity, uint8_t group, const uint16_t* seqs, int count) {
    if (!body || !length || *length < 0) return false;
    const int room = capacity - *length - 3;
    if (room < 0) return false;
    std::vector<uint8_t> coded(kSeqListOutputCapacity);
    SeqListCoding c;
    if (EncodeSeqList(seqs, count, coded.data(), kSeqListOutputCapacity, &c) < 0) return false;
    // L must also fit the 12-bit length field.
    if (c.length > room || c.length > 0x0FFF) return false;
    uint8_t* p = body + *length;
    p[0] = uint8_t((group & 0x7F) | (c.kind << 7));
    // Example: L = 3 and b = 7 give the word 0x0037, stored as the bytes 0x37, 0x00.
    const uint16_t word = uint16_t((c.length << 4) | (c.param & 0x0F));
    p[1] = uint8_t(word);
    p[2] = uint8_t(word >> 8);
    if (c.length > 0) std::memcpy(p + 3, coded.data(), size_t(c.length));
    *length += 3 + c.length;
    return true;
}

}  // namespace KPL_P2P
