// AMF3 values as a peer sends them: on their own with a fresh reader per value, and behind
// the AMF0 switch marker as messages carry them. A value that reads is written as AMF0 (the
// server answers in AMF0) and must read back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/rtmp/AMF0Serializer.h"
#include "client/rtmp/AMF3Serializer.h"
#include "client/rtmp/IOCPBuffer.h"
#include "fuzz/FuzzCheck.h"

using namespace vela_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size + 1 > kIOCPBufferSize) return 0;
    auto in = std::make_unique<CIOCPBuffer>();
    in->AddData(data, static_cast<uint32_t>(size));
    Variant value;
    if (AMF3Serializer().Read(*in, value)) (void)value.ToXML();

    static const uint8_t kSwitch = 0x11;
    in->Clear();
    in->AddData(&kSwitch, 1);
    in->AddData(data, static_cast<uint32_t>(size));
    Variant switched;
    AMF0Serializer amf0;
    if (!amf0.Read(*in, switched)) return 0;
    auto out = std::make_unique<CIOCPBuffer>();
    if (amf0.Write(*out, switched)) {
        Variant back;
        FUZZ_CHECK(amf0.Read(*out, back), "an AMF3 value written as AMF0 reads back");
    }
    return 0;
}
