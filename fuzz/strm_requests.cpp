// MSG_REQ_PACKET and MSG_REQ_SUB_STRM bodies as a neighbour sends them, through both
// readers. Nothing is read past the body (an exact-size block under ASan), and what a
// reader accepts has exactly the length and range its layout allows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "peer/scheduler/KplStrmMsgs.h"
#include "net/core/Data_Block.h"

using namespace KPL_P2P;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    auto* block = new Data_Block(int(size ? size : 1));
    if (size) std::memcpy(block->data(), data, size);
    block->set_length(int(size));

    uint32_t id = 0;
    std::vector<uint16_t> seqs;
    if (ReadReqPacket(block, &id, &seqs) == StrmReqResult::Ok) {
        FUZZ_CHECK(!seqs.empty() && seqs.size() <= size_t(kReqPacketMaxCount), "count 1..512");
        FUZZ_CHECK(size == size_t(kReqPacketHeaderLength) + 2 * seqs.size(), "exactly 7 + 2n bytes");
        FUZZ_CHECK(std::memcmp(&id, data + 1, 4) == 0, "requester from bytes 1-4");
    }
    uint8_t k = 0;
    bool on = false;
    if (ReadReqSubStrm(block, &id, &k, &on) == StrmReqResult::Ok) {
        FUZZ_CHECK(size == size_t(kReqSubStrmLength), "exactly 6 bytes");
        FUZZ_CHECK(k == data[5] >> 1 && on == ((data[5] & 1) != 0), "sub-stream and flag from byte 5");
    }
    block->remove_ref();
    return 0;
}
