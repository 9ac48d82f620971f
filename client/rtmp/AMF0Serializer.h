#pragma once
// AMF0 values between I/O buffers and Variant trees. Reads number, boolean, string, object,
// null, undefined, ECMA array, strict array, date, long string and the AMF3 switch; writes
// null, undefined, boolean, number, string, long string, object, ECMA array and date.
// Reads start at the buffer's read position and advance it; writes append and fail, rather
// than cut a value, when the buffer is full.
#include <cstdint>
#include <string>

#include "client/rtmp/AmfLimits.h"
#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/Variant.h"

namespace vela_rtmp {

enum AMF0Marker : uint8_t {
    AMF0_NUMBER = 0x00,
    AMF0_BOOLEAN = 0x01,
    AMF0_SHORT_STRING = 0x02,
    AMF0_OBJECT = 0x03,
    AMF0_NULL = 0x05,
    AMF0_UNDEFINED = 0x06,
    AMF0_ECMA_ARRAY = 0x08,
    AMF0_OBJECT_END = 0x09,
    AMF0_STRICT_ARRAY = 0x0A,
    AMF0_TIMESTAMP = 0x0B,
    AMF0_LONG_STRING = 0x0C,
    AMF0_AMF3_OBJECT = 0x11,
};

class AMF0Serializer {
public:
    AMF0Serializer() = default;
    virtual ~AMF0Serializer() = default;

    // One value with limits of its own.
    bool Read(CIOCPBuffer& buffer, Variant& target);
    // One value of a message whose values share the limits.
    bool Read(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth = 0);
    bool Write(CIOCPBuffer& buffer, const Variant& source, int depth = 0);

    bool ReadNumber(CIOCPBuffer& buffer, Variant& target, bool readMarker);
    bool WriteNumber(CIOCPBuffer& buffer, double value, bool writeMarker);
    bool ReadShortString(CIOCPBuffer& buffer, Variant& target, bool readMarker);
    bool WriteShortString(CIOCPBuffer& buffer, const std::string& value, bool writeMarker);
    bool ReadLongString(CIOCPBuffer& buffer, Variant& target);
    bool WriteLongString(CIOCPBuffer& buffer, const std::string& value);
    bool ReadBoolean(CIOCPBuffer& buffer, Variant& target);
    bool WriteBoolean(CIOCPBuffer& buffer, bool value);
    bool ReadObject(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth);
    bool WriteObject(CIOCPBuffer& buffer, const Variant& source, int depth = 0);
    bool ReadECMAArray(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth);
    bool WriteECMAArray(CIOCPBuffer& buffer, const Variant& source, int depth = 0);
    bool ReadStrictArray(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth);
    bool ReadDate(CIOCPBuffer& buffer, Variant& target);
    bool WriteDate(CIOCPBuffer& buffer, const VariantDateTime& value);
    bool ReadAMF3Switch(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth);
    bool WriteU16(CIOCPBuffer& buffer, uint16_t value);
    bool WriteU32(CIOCPBuffer& buffer, uint32_t value);

private:
    bool ReadPairs(CIOCPBuffer& buffer, Variant& target, AmfReadLimits& limits, int depth, uint32_t count,
                   bool& ended);
    bool WriteProperties(CIOCPBuffer& buffer, const Variant& source, bool stripIndexPrefix, int depth);
};

// A UTC calendar time from milliseconds since 1970, and back; false when out of range.
bool DateTimeFromMilliseconds(double milliseconds, VariantDateTime& out);
double DateTimeToMilliseconds(const VariantDateTime& value);

}  // namespace vela_rtmp
