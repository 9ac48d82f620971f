#pragma once
// Reads one AMF3 value (the AMF0 switch marker 0x11 leads into it) into a Variant tree.
// There is no writer: the server answers in AMF0. Integers stay unsigned 29-bit values;
// dates become V_TIMESTAMP, XML and byte arrays V_STRING; the only externalizable class is
// "flex.messaging.io.ArrayCollection"; the values of sealed members sit in the sub-map
// "____traits____" of their object.
#include <cstdint>
#include <string>
#include <vector>

#include "client/rtmp/AmfLimits.h"
#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/Variant.h"

namespace vela_rtmp {

enum AMF3Marker : uint8_t {
    AMF3_UNDEFINED = 0x00,
    AMF3_NULL = 0x01,
    AMF3_FALSE = 0x02,
    AMF3_TRUE = 0x03,
    AMF3_INTEGER = 0x04,
    AMF3_DOUBLE = 0x05,
    AMF3_STRING = 0x06,
    AMF3_XML_DOC = 0x07,
    AMF3_DATE = 0x08,
    AMF3_ARRAY = 0x09,
    AMF3_OBJECT = 0x0A,
    AMF3_XML = 0x0B,
    AMF3_BYTE_ARRAY = 0x0C,
};

class AMF3Serializer {
public:
    AMF3Serializer() = default;
    virtual ~AMF3Serializer() = default;

    bool Read(CIOCPBuffer& buffer, Variant& target);
    // depth is the nesting at which the value sits inside the enclosing message.
    bool Read(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth);
    bool ReadString(CIOCPBuffer& buffer, Variant& target, bool readMarker);
    bool ReadU29(CIOCPBuffer& buffer, uint32_t& value);

private:
    bool ReadValue(CIOCPBuffer& buffer, Variant& target, int depth);
    bool ReadStringBody(CIOCPBuffer& buffer, std::string& text);
    bool ReadArray(CIOCPBuffer& buffer, Variant& target, int depth);
    bool ReadObject(CIOCPBuffer& buffer, Variant& target, int depth);
    bool ReadExternal(CIOCPBuffer& buffer, Variant& target, const std::string& className, size_t slot, int depth);
    // Date, XML and byte array: a reference, or an inline payload in a slot of the object table.
    bool ReadSimpleObject(CIOCPBuffer& buffer, Variant& target, uint8_t marker, int depth);
    // Copies a subtree when the limits of the message allow it.
    bool CopyCharged(const Variant& source, Variant& target, int depth);
    bool FillSlot(size_t slot, const Variant& value);
    bool Charge(uint64_t bytes);

    std::vector<Variant> objects_;
    std::vector<Variant> traits_;
    std::vector<std::string> strings_;
    AmfReadLimits ownLimits_;
    AmfReadLimits* limits_ = &ownLimits_;
};

}  // namespace vela_rtmp
