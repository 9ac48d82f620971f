// Chunk message headers as a peer sends them: the first input byte is the basic header
// (type in bits 6-7), the rest the message header, read over a record that holds the chunk
// stream's previous header. A complete header is written again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "fuzz/FuzzCheck.h"

using namespace vela_rtmp;

namespace {

RtmpHeaderRecord Previous() {
    RtmpHeaderRecord r;
    r.SetChannel(5);
    r.SetTimestamp(1000);
    r.SetMessageLength(300);
    r.SetMessageType(20);
    r.SetStreamId(1);
    r.SetComplete(true);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kIOCPBufferSize) return 0;
    const uint8_t type = data[0] >> 6;
    const uint32_t channel = data[0] & 0x3F;
    auto in = std::make_unique<CIOCPBuffer>();
    in->AddData(data + 1, static_cast<uint32_t>(size - 1));
    RtmpHeaderRecord record = Previous();
    const uint32_t before = in->ReadPos();
    FUZZ_CHECK(ReadHeader(record, type, channel, *in, in->Unread()), "the read position can advance");
    if (!record.Complete()) {
        FUZZ_CHECK(in->ReadPos() == before, "a cut header consumes nothing");
        return 0;
    }
    (void)HeaderToText(record);
    auto out = std::make_unique<CIOCPBuffer>();
    RtmpHeaderRecord copy = record;
    FUZZ_CHECK(WriteHeader(copy, type, *out), "a header that was read writes");
    RtmpHeaderRecord back = Previous();
    FUZZ_CHECK(out->Unread() >= 1 && out->Skip(1), "the basic header was written");
    FUZZ_CHECK(ReadHeader(back, type, channel, *out, out->Unread()), "the written header reads");
    FUZZ_CHECK(back.Complete() && out->Unread() == 0, "the written header reads whole");
    FUZZ_CHECK(back.Timestamp() == record.Timestamp() && back.MessageLength() == record.MessageLength() &&
                   back.MessageType() == record.MessageType() && back.StreamId() == record.StreamId(),
               "the written header reads back the same");
    return 0;
}
