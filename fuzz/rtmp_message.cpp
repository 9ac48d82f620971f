// Message bodies as the server receives them: the first input byte is the message type,
// the rest the body, decoded as the application decodes each complete message (a type 17
// body's leading format byte is stepped over first). A decoded message is encoded again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/RtmpHeaderRecord.h"
#include "fuzz/FuzzCheck.h"

using namespace vela_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kIOCPBufferSize) return 0;
    const uint8_t type = data[0];
    auto body = std::make_unique<CIOCPBuffer>();
    body->AddData(data + 1, static_cast<uint32_t>(size - 1));
    if (type == 17 && !body->Skip(1)) return 0;
    RtmpHeaderRecord header;
    header.SetChannel(3);
    header.SetMessageType(type);
    header.SetMessageLength(static_cast<uint32_t>(size - 1));
    header.SetStreamId(1);
    header.SetComplete(true);
    RTMPProtocolSerializer serializer;
    Variant message;
    if (!serializer.Deserialize(header, *body, message)) return 0;
    (void)message.ToXML();
    auto out = std::make_unique<CIOCPBuffer>();
    (void)serializer.Serialize(message, RtmpHeaderRecord{}, *out, 128);
    return 0;
}
