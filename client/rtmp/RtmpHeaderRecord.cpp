/*
 * Converts RTMP chunk headers between wire bytes, a header record, a Variant map and text.
 * ReadHeader builds the next record from the last one on the same chunk stream, so smaller header
 * types inherit the fields they omit. WriteHeader writes whatever header type the caller picks.
 * Incomplete input leaves the record's fields unchanged so the read can be retried.
 */
#include "client/rtmp/RtmpHeaderRecord.h"

#include "client/rtmp/IOCPBuffer.h"
#include "client/rtmp/Variant.h"

namespace vela_rtmp {

bool ReadHeader(RtmpHeaderRecord& record, uint8_t headerType, uint32_t channelId, CIOCPBuffer& source,
                uint32_t unread) {
    headerType &= 3;
    // Rebuilds the one-byte basic header, with the type in the top two bits and the chunk stream
    // id in the low six.
    record.bytes[0] = static_cast<uint8_t>(headerType << 6 | (channelId & 0x3F));
    const uint32_t size = kMessageHeaderSize[headerType];
    // Too few bytes is not an error: Complete stays false and nothing is consumed, so the caller
    // can retry with more data.
    if (unread < size) {
        record.SetComplete(false);
        return true;
    }
    // Parsed into a copy so that a header cut short leaves the record as it was.
    RtmpHeaderRecord next = record;
    const uint8_t* p = source.ReadPtr();
    uint32_t timestamp24 = 0;
    if (headerType <= 2) {
        timestamp24 = tav::GetBe24(p);
        next.SetTimestamp(timestamp24);
    }
    if (headerType <= 1) {
        next.SetMessageLength(tav::GetBe24(p + 3));
        next.SetMessageType(p[6]);
    }
    // The message stream id is the one little-endian field, in bytes 7 to 10 of a type-0 header.
    if (headerType == 0) next.SetStreamId(tav::GetLe32(p + 7));

    // A 24-bit field of 0xFFFFFF announces a 32-bit extended timestamp after the header; a
    // type-3 chunk repeats it while the last full header of its chunk stream carried one.
    const bool extended = headerType <= 2 ? timestamp24 == kExtendedTimestampMark : record.HasExtendedTimestamp();
    uint32_t used = size;
    if (extended) {
        if (unread < size + 4) {
            record.SetComplete(false);
            return true;
        }
        // A type-3 chunk reads the extended field but keeps the timestamp it inherited.
        if (headerType <= 2) next.SetTimestamp(tav::GetBe32(p + size));
        used += 4;
    }
    next.SetComplete(true);
    // The record is replaced only once the bytes are consumed; a failed Skip leaves it unchanged
    // and returns false.
    if (!source.Skip(used)) return false;
    record = next;
    return true;
}

bool WriteHeader(RtmpHeaderRecord& record, uint8_t headerType, CIOCPBuffer& out) {
    headerType &= 3;
    record.SetHeaderType(headerType);
    // Only channels below 64 fit in this single basic byte.
    const uint8_t basic = record.bytes[0];
    out.AddData(&basic, 1);

    const uint32_t timestamp = record.Timestamp();
    // Example: timestamp 20,000,000 writes the mark in the 24-bit field and then four big-endian
    // bytes. Type 3 writes only the four extended bytes.
    const bool extended = timestamp >= kExtendedTimestampMark;
    uint8_t header[11];
    if (headerType <= 2) {
        tav::PutBe24(header, extended ? kExtendedTimestampMark : timestamp);
        if (headerType <= 1) {
            tav::PutBe24(header + 3, record.MessageLength());
            header[6] = record.MessageType();
        }
        if (headerType == 0) tav::PutLe32(header + 7, record.StreamId());
        out.AddData(header, kMessageHeaderSize[headerType]);
    }
    if (extended) {
        uint8_t ext[4];
        tav::PutBe32(ext, timestamp);
        out.AddData(ext, 4);
    }
    return true;
}

Variant HeaderToVariant(const RtmpHeaderRecord& record) {
    Variant header;
    header["headerType"] = static_cast<uint8_t>(record.HeaderType());
    header["channelId"] = static_cast<uint32_t>(record.ChannelBits());
    header["timestamp"] = record.Timestamp();
    header["messageLength"] = record.MessageLength();
    header["messageType"] = record.MessageType();
    header["streamId"] = record.StreamId();
    return header;
}

bool HeaderFromVariant(RtmpHeaderRecord& record, const Variant& header) {
    const Variant* headerType = header.Find("headerType");
    const Variant* channelId = header.Find("channelId");
    const Variant* timestamp = header.Find("timestamp");
    const Variant* messageLength = header.Find("messageLength");
    const Variant* messageType = header.Find("messageType");
    const Variant* streamId = header.Find("streamId");
    // All six keys are required, but only the header type and channel are checked to be numbers.
    if (!headerType || !channelId || !timestamp || !messageLength || !messageType || !streamId) return false;
    if (!headerType->IsNumber() || !channelId->IsNumber()) return false;
    record.SetHeaderType(static_cast<uint8_t>(headerType->AsUInt32() & 3));
    record.SetChannel(channelId->AsUInt32());
    record.SetTimestamp(timestamp->AsUInt32());
    // Only the 24 bits of the wire field are kept: 0x1000010 becomes 0x10.
    record.SetMessageLength(messageLength->AsUInt32() & 0xFFFFFF);
    record.SetMessageType(messageType->AsUInt8());
    record.SetStreamId(streamId->AsUInt32());
    return true;
}

std::string HeaderToText(const RtmpHeaderRecord& record) {
    return FormatText("(RC:%u; HT:%u; CI:%u; T:%u; L:%u; MT:%u; SI:%u)", record.Complete(), record.HeaderType(),
                      record.ChannelBits(), record.Timestamp(), record.MessageLength(), record.MessageType(),
                      record.StreamId());
}

}  // namespace vela_rtmp
