// Shared-object messages: decoded from arbitrary bodies and applied for two connections.
#include <memory>

#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/SharedObjects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vela_rtmp;
    if (size > kIOCPBufferSize) return 0;
    static RTMPProtocolSerializer serializer;
    SOManager manager;
    const size_t half = size / 2;
    const uint8_t* parts[2] = {data, data + half};
    const size_t sizes[2] = {half, size - half};
    for (int round = 0; round < 2; ++round)
        for (uint32_t connection = 1; connection <= 2; ++connection) {
            auto buffer = std::make_unique<CIOCPBuffer>();
            buffer->AddData(parts[connection - 1], static_cast<uint32_t>(sizes[connection - 1]));
            RtmpHeaderRecord header;
            header.SetMessageType(RM_SHARED_OBJECT);
            header.SetMessageLength(buffer->Used());
            Variant message;
            if (serializer.Deserialize(header, *buffer, message)) manager.Process(message, connection);
            if (round == 1) manager.UnregisterProtocol(connection);
        }
    return 0;
}
