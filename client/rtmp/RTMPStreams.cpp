/*
 * Carries the connection's media between its streams. A published stream cuts each video message
 * into relay packets for the sink, and copies each whole audio message to every play stream linked
 * to it. A play stream turns peer-to-peer frames and audio back into RTMP messages on its own
 * channels. A file stream sends FLV tags to its newest player as the position moves. In-streams
 * keep a link map and a player list, and play streams keep a back pointer to their source;
 * AttachOutStream and DetachOutStream update both sides together. The destructors and Unlink use
 * these links to clear the other side.
 */
#include "client/rtmp/RTMPStreams.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/RTMPProtocol.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "common/ByteOrder.h"
#include "tav/RtmpRelayPacket.h"
#include "tav/SubStreamType.h"

namespace vela_rtmp {

namespace {

// Largest relayed video message FeedP2P will reassemble (4 MiB); larger headers are rejected
// before any memory is reserved.
constexpr uint32_t kMaxRelayedMessage = 4u << 20;

RtmpHeaderRecord MessageHeader(uint32_t channel, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t stream) {
    RtmpHeaderRecord header;
    header.SetChannel(channel);
    header.SetTimestamp(timestamp);
    header.SetMessageLength(length);
    header.SetMessageType(type);
    header.SetStreamId(stream);
    header.SetComplete(true);
    return header;
}

}  // namespace

// In-streams.

CVelaRTMPInSteam::CVelaRTMPInSteam(uint32_t type, uint32_t slot, std::string name, CVelaRTMPProtocol* protocol,
                                   uint32_t protocolId, uint32_t chunkSize)
    : CVelaRTMPStream(type, slot, std::move(name), protocol, protocolId, chunkSize) {
    // The error_code overload keeps a failure (for example, the directory already exists) from
    // throwing; the directory is made relative to the working directory.
    std::error_code ignored;
    std::filesystem::create_directory("StreamSaved", ignored);
}

CVelaRTMPInSteam::~CVelaRTMPInSteam() {
    // Only the back pointers are cleared here, so no player is left pointing at a destroyed
    // source.
    for (CVelaRTMPOutStream* player : players_)
        if (player->Linked() == this) player->SetLinked(nullptr);
}

bool CVelaRTMPInSteam::AttachOutStream(CVelaRTMPOutStream* player) {
    if (!player) return false;
    // Links are keyed by the player's connection id, then by its slot, so slots of different
    // connections do not collide.
    auto& slots = linked_[player->ProtocolId()];
    if (slots.count(player->Slot()) && player->Linked() == this) return true;
    // A play stream takes media from one source at a time.
    if (player->Linked() && player->Linked() != this) player->Linked()->DetachOutStream(player);
    slots[player->Slot()] = player;
    players_.push_front(player);
    player->SetLinked(this);
    // Players get the source's chunk size for their outgoing chunks; a size of 0 (file streams)
    // leaves theirs unchanged.
    if (ChunkSize() > 0) player->Protocol()->SetChunkSizeOut(ChunkSize());
    return true;
}

void CVelaRTMPInSteam::DetachOutStream(CVelaRTMPOutStream* player) {
    auto it = linked_.find(player->ProtocolId());
    if (it != linked_.end()) {
        auto slot = it->second.find(player->Slot());
        // Removes the entry only if that slot still maps to this player, so a newer player in the
        // same slot keeps its link.
        if (slot != it->second.end() && slot->second == player) it->second.erase(slot);
        if (it->second.empty()) linked_.erase(it);
    }
    players_.remove(player);
    if (player->Linked() == this) {
        player->SetLinked(nullptr);
        // A file stream belongs to the play stream that opened it.
        if (Type() == ST_FILE_IN) player->Protocol()->RemoveFLVStream(this);
    }
}

void CVelaRTMPInSteam::Unlink() {
    // Iterates over a copy because DetachOutStream removes each player from players_.
    const std::list<CVelaRTMPOutStream*> players = players_;
    for (CVelaRTMPOutStream* player : players) DetachOutStream(player);
}

bool CVelaRTMPInSteam::RequestClose() {
    closePending_ = true;
    return CloseIfDue();
}

// Closes only between messages. A close asked for in the middle of a chunked message waits until
// FeedData or ForwardData reach its end. Otherwise the result is true.
bool CVelaRTMPInSteam::CloseIfDue() {
    if (closePending_ && audioBoundary_ && videoBoundary_) {
        closePending_ = false;
        return Protocol()->ResetStream(Slot(), false);
    }
    return true;
}

// Published stream.

CVelaRTMPNetInStream::CVelaRTMPNetInStream(uint32_t slot, std::string name, CVelaRTMPProtocol* protocol,
                                           uint32_t protocolId, uint32_t chunkSize)
    : CVelaRTMPInSteam(ST_NET_IN, slot, std::move(name), protocol, protocolId, chunkSize) {}

void CVelaRTMPNetInStream::SetChunkSize(uint32_t size) {
    CVelaRTMPStream::SetChunkSize(size);
    for (CVelaRTMPOutStream* player : players_) player->Protocol()->SetChunkSizeOut(size);
}

void CVelaRTMPNetInStream::FlushPacket() {
    if (sink_ && sink_->SeedSendData)
        sink_->SeedSendData(packet_.data(), static_cast<int32_t>(packet_.size()), tav::kSubStreamRtmpRelay,
                            tav::kSubStreamDataFlag);
    // Keeps the counter and header record in place, so the next packet of the same message reuses
    // them.
    packet_.resize(tav::kRtmpRelayPayloadOffset);
}

bool CVelaRTMPNetInStream::FeedData(const uint8_t* data, uint32_t length, uint32_t received,
                                    const RtmpHeaderRecord& header) {
    const uint32_t messageLength = header.MessageLength();
    // A message whose first chunk was missed finds packet_ empty and is only counted below, never
    // relayed.
    if (received == 0) {
        // Every message gets the next number, so listeners can tell messages apart.
        ++counter_;
        packet_.assign(tav::kRtmpRelayPayloadOffset, 0);
        tav::WriteRtmpRelayCounter(packet_.data(), counter_);
        RtmpHeaderRecord record = header;
        record.SetComplete(true);
        std::memcpy(packet_.data() + tav::kRtmpRelayRecordOffset, record.bytes, tav::kRtmpRelayRecordSize);
    }
    if (packet_.size() >= tav::kRtmpRelayPayloadOffset) {
        // Packets stay within 65535 bytes: a larger message goes as several with one counter.
        while (length > 0) {
            const size_t room = tav::kRtmpRelayMaxPacketSize - packet_.size();
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(room, length));
            packet_.insert(packet_.end(), data, data + take);
            data += take;
            length -= take;
            received += take;
            // A full packet is sent at once unless this is the message's last byte, which the
            // flush below handles.
            if (packet_.size() == tav::kRtmpRelayMaxPacketSize && received < messageLength) FlushPacket();
        }
        if (received >= messageLength) {
            FlushPacket();
            // Clearing the packet sends stray chunks to the skip path until the next message
            // starts.
            packet_.clear();
        }
    } else {
        received += length;
    }
    videoBoundary_ = received >= messageLength;
    return CloseIfDue();
}

bool CVelaRTMPNetInStream::ForwardData(const uint8_t* data, uint32_t length, uint32_t received,
                                       const RtmpHeaderRecord& header) {
    const uint32_t messageLength = header.MessageLength();
    // A message in a single chunk goes to the players straight from the read buffer.
    const bool whole = received == 0 && length == messageLength;
    // Example: 300 bytes in 128-byte chunks: received 0, 128 and 256 grow audio_ to 128, 256 and
    // 300 bytes. At 300 the message is complete and is relayed.
    if (received == 0) {
        audio_.clear();
        audioTooLong_ = messageLength > kMaxRelayedAudio;
    }
    if (!audioTooLong_ && !whole) {
        // received must match what is already buffered; a gap or repeat would splice a wrong
        // message.
        if (received == audio_.size())
            audio_.insert(audio_.end(), data, data + length);
        else
            audioTooLong_ = true;  // a message joined in its middle
    }
    const bool complete = received + length >= messageLength;
    if (complete && !audioTooLong_) {
        const uint8_t* body = whole ? data : audio_.data();
        const uint32_t size = whole ? length : static_cast<uint32_t>(audio_.size());
        // Copied first so that a player unlinked during a send does not break the loop.
        relayTo_.assign(players_.begin(), players_.end());
        for (CVelaRTMPOutStream* player : relayTo_) player->SendAudio(body, size, header.Timestamp());
    }
    // ForwardData sets the audio boundary and FeedData the video boundary; CloseIfDue needs both
    // to be true.
    audioBoundary_ = complete;
    return CloseIfDue();
}

// Play streams.

CVelaRTMPOutStream::CVelaRTMPOutStream(uint32_t slot, std::string name, CVelaRTMPProtocol* protocol,
                                       uint32_t protocolId, uint32_t chunkSize, uint32_t videoChannel,
                                       uint32_t audioChannel)
    : CVelaRTMPStream(ST_NET_OUT, slot, std::move(name), protocol, protocolId, chunkSize),
      videoChannel_(videoChannel), audioChannel_(audioChannel) {}

CVelaRTMPOutStream::~CVelaRTMPOutStream() {
    if (linked_) linked_->DetachOutStream(this);
    // The two channels go back to the connection when the play stream is destroyed.
    protocol_->ReleaseChannel(videoChannel_);
    protocol_->ReleaseChannel(audioChannel_);
}

void CVelaRTMPOutStream::Unlink() {
    if (linked_) linked_->DetachOutStream(this);
}

// The first timestamp seen becomes time 0. Example: first 5000 gives 0, then 5040 gives 40, and an
// earlier 4990 is clamped to 0.
uint32_t CVelaRTMPOutStream::Relative(uint32_t timestamp) {
    if (!baseSet_) {
        base_ = timestamp;
        baseSet_ = true;
    }
    return timestamp >= base_ ? timestamp - base_ : 0;
}

bool CVelaRTMPOutStream::SendAudio(const uint8_t* data, uint32_t length, uint32_t timestamp) {
    const RtmpHeaderRecord header = MessageHeader(audioChannel_, Relative(timestamp), length, RM_AUDIO, slot_);
    return protocol_->SendHeaderAndData(header, data, length);
}

bool CVelaRTMPOutStream::SendVideoMessage(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t length) {
    const RtmpHeaderRecord header = MessageHeader(videoChannel_, timestamp, length, type, slot_);
    return protocol_->SendHeaderAndData(header, data, length);
}

bool CVelaRTMPOutStream::FeedP2P(const uint8_t* frame, uint32_t length, int32_t kind) {
    if (!frame) return false;
    if (kind == tav::kSubStreamFlvAggregate) {
        // Aggregate frames start with a 4-byte little-endian time, then the message body.
        if (length < 4) return false;
        return SendVideoMessage(RM_AGGREGATE, Relative(tav::GetLe32(frame)), frame + 4, length - 4);
    }
    if (length < tav::kRtmpRelayPayloadOffset) return false;
    uint32_t counter = 0;
    tav::ReadRtmpRelayCounter(frame, length, &counter);
    RtmpHeaderRecord record;
    std::memcpy(record.bytes, frame + tav::kRtmpRelayRecordOffset, tav::kRtmpRelayRecordSize);
    if (record.MessageLength() > kMaxRelayedMessage) return false;
    // A new counter starts a new message; packets that repeat the current counter add to it.
    if (!lastRelayCounter_ || counter != *lastRelayCounter_) {
        lastRelayCounter_ = counter;
        relayedLength_ = record.MessageLength();
        relayed_.clear();
        relayed_.reserve(relayedLength_);
        relayedDone_ = false;
    }
    const uint32_t payload = length - static_cast<uint32_t>(tav::kRtmpRelayPayloadOffset);
    // Rejects packets for a message that is already sent, and any payload that would overrun the
    // length in the header.
    if (relayedDone_ || payload > relayedLength_ - relayed_.size()) return false;
    if (relayedLength_ == 0) {
        TavLog("P2PData[%d][%d][%d]\n", static_cast<int32_t>(counter), 0, static_cast<int32_t>(payload));
        return false;
    }
    relayed_.insert(relayed_.end(), frame + tav::kRtmpRelayPayloadOffset, frame + length);
    // Incomplete messages return true so the sender keeps feeding packets with the same counter.
    if (relayed_.size() < relayedLength_) return true;
    relayedDone_ = true;
    // Relayed pictures are shown as they come: time 0.
    return SendVideoMessage(RM_VIDEO, 0, relayed_.data(), relayedLength_);
}

// FLV file stream.

CVelaRTMPFLVFileInStream::CVelaRTMPFLVFileInStream(std::string path, CVelaRTMPProtocol* protocol, uint32_t protocolId)
    : CVelaRTMPInSteam(ST_FILE_IN, 0, std::move(path), protocol, protocolId, 0) {}

bool CVelaRTMPFLVFileInStream::Open() {
    // Metadata is sent again after each Open.
    metadataSent_ = false;
    return decoder_.Open(name_);
}

bool CVelaRTMPFLVFileInStream::AttachOutStream(CVelaRTMPOutStream* player) {
    return CVelaRTMPInSteam::AttachOutStream(player);
}

bool CVelaRTMPFLVFileInStream::SendMetadata(CVelaRTMPOutStream& player) {
    const FlvTagRecord* tag = decoder_.MetadataTag();
    if (!tag || tag->dataSize == 0) return false;
    std::vector<uint8_t> data;
    if (!decoder_.ReadTagData(*tag, data)) return false;
    // Metadata longer than one I/O buffer is cut to its size before it is parsed.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), kIOCPBufferSize));
    const RtmpHeaderRecord header = MessageHeader(player.VideoChannel(), 0, n, RM_NOTIFY, player.Slot());
    auto buffer = std::make_unique<CIOCPBuffer>();
    buffer->AddData(data.data(), n);
    RTMPProtocolSerializer serializer;
    Variant message;
    // Parsed as a notify message (type 18) so it goes out through the connection's message path
    // rather than as raw bytes.
    if (!serializer.Deserialize(header, *buffer, message)) return false;
    return player.Protocol()->SendMessage(message);
}

bool CVelaRTMPFLVFileInStream::PlayFLVStreamTo(uint32_t positionMs) {
    if (players_.empty()) return false;
    // Only the newest linked player receives the file.
    CVelaRTMPOutStream& player = *players_.front();
    if (!metadataSent_) {
        // A failure is not retried: the flag is set either way.
        SendMetadata(player);
        metadataSent_ = true;
    }
    // seekPending_ starts true, so the first call seeks the decoder to the given position.
    if (seekPending_) {
        base_ = positionMs;
        decoder_.Seek(positionMs);
        seekPending_ = false;
    }
    std::vector<uint8_t> bytes;
    while (const FlvTagRecord* tag = decoder_.NextTagUpTo(positionMs)) {
        // Just after a seek, the first tag becomes the base and goes out at time 0. Example: seek
        // to 3000, first tag at 2960 gives base 2960 and time 0, and a later tag at 3000 gives
        // time 40.
        if (positionMs == base_) base_ = tag->timestamp;
        if (!decoder_.ReadWholeTag(*tag, bytes)) return false;
        const uint32_t time = tag->timestamp >= base_ ? tag->timestamp - base_ : 0;
        const RtmpHeaderRecord header = MessageHeader(player.VideoChannel(), time, static_cast<uint32_t>(bytes.size()),
                                                      RM_AGGREGATE, player.Slot());
        // A failed send stops playback; tags sent already are not resent.
        if (!player.Protocol()->SendHeaderAndData(header, bytes.data(), static_cast<uint32_t>(bytes.size())))
            return false;
    }
    return true;
}

}  // namespace vela_rtmp
