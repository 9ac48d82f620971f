/*
 * Server side of one RTMP connection. Bytes from the transport collect in pending_, go through the
 * handshake and are then cut into chunks that are reassembled per chunk stream. Audio and video
 * chunks go straight to the published stream named by their message stream id; every other message
 * is gathered whole and handed to the application. Streams live in fixed slots, and a replaced or
 * closed stream is retired and freed only after the current data has been handled. Outgoing bytes
 * are queued through the server's per-connection send path.
 */
#include "client/rtmp/RTMPProtocol.h"

#include <algorithm>

#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/IOCPS.h"
#include "common/ByteOrder.h"

namespace vela_rtmp {

namespace {


// S1: a non-zero time, four zero bytes (no digest scheme: clients then skip their digest
// checks) and 1528 fixed bytes.
const std::array<uint8_t, CVelaRTMPProtocol::kHandshakeSize>& ServerHandshakeBlock() {
    // Built once on first use. Bytes 4 to 7 stay zero from the value-initialised array, and bytes
    // from 8 on come from a fixed xorshift sequence, so every connection gets the same block.
    static const auto block = [] {
        std::array<uint8_t, CVelaRTMPProtocol::kHandshakeSize> b{};
        b[0] = 0x00;
        b[1] = 0x00;
        b[2] = 0x10;
        b[3] = 0x00;
        uint32_t x = 0x2545F491;
        for (size_t i = 8; i < b.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = static_cast<uint8_t>(x);
        }
        return b;
    }();
    return block;
}

// Header for a control message: form 0 on channel 2 of message stream 0, with time 0.
Variant ControlHeader(uint8_t type) {
    Variant header;
    header["headerType"] = static_cast<int32_t>(0);
    header["channelId"] = static_cast<uint32_t>(2);
    header["timestamp"] = static_cast<uint32_t>(0);
    header["messageLength"] = static_cast<uint32_t>(0);
    header["messageType"] = type;
    header["streamId"] = static_cast<uint32_t>(0);
    return header;
}

}  // namespace

// Shared by all connections; the constructor skips 0 when the counter wraps, so an id is never 0.
std::atomic<uint32_t> CVelaRTMPProtocol::nextId_{1};

Variant BuildChunkSize(uint32_t size) {
    Variant message;
    message["header"] = ControlHeader(RM_CHUNK_SIZE);
    message["chunkSize"] = size;
    return message;
}

CVelaRTMPProtocol::CVelaRTMPProtocol(IOCPS* server) : server_(server) {
    uint32_t id;
    do {
        id = nextId_.fetch_add(1);
    } while (id == 0);
    id_ = id;
    acknowledgement_["header"] = ControlHeader(RM_BYTES_READ);
    acknowledgement_["bytesRead"] = static_cast<uint32_t>(0);
    // Channels 20 to 59 are handed out two per out stream, so at most 20 out streams hold channels
    // at once.
    for (uint32_t channel = 20; channel < 60; ++channel) freeChannels_.push_back(channel);
}

CVelaRTMPProtocol::~CVelaRTMPProtocol() {
    // Streams unlink from each other as they go, and may hand file streams back.
    for (auto& slot : streams_) {
        // Each stream is moved out of its slot before it is destroyed, so its slot is already
        // empty while its destructor runs.
        std::unique_ptr<CVelaRTMPStream> stream = std::move(slot);
        stream.reset();
    }
    // Destroying retired or file streams can add new entries to retired_ or flvStreams_, so both
    // are swapped out and emptied until neither refills.
    while (!retired_.empty() || !flvStreams_.empty()) {
        auto retired = std::move(retired_);
        retired_.clear();
        retired.clear();
        auto files = std::move(flvStreams_);
        flvStreams_.clear();
        files.clear();
    }
}

// The stream leaves outStreams_ at once but stays alive in retired_ until ReleaseRetired runs
// after the current OnData, so pointers taken to it during that handling stay valid.
void CVelaRTMPProtocol::Retire(std::unique_ptr<CVelaRTMPStream> stream) {
    if (!stream) return;
    stream->Unlink();
    outStreams_.remove_if([&](CVelaRTMPOutStream* s) { return static_cast<CVelaRTMPStream*>(s) == stream.get(); });
    retired_.push_back(std::move(stream));
}

// Freeing a retired stream can retire further ones, so the list is swapped out and emptied until
// it stays empty.
void CVelaRTMPProtocol::ReleaseRetired() {
    while (!retired_.empty()) {
        auto retired = std::move(retired_);
        retired_.clear();
        retired.clear();
    }
}

// Only a slot already holding a neutral stream from CreateStream can become a published stream;
// the neutral one is retired, not freed at once.
CVelaRTMPNetInStream* CVelaRTMPProtocol::CreateNetInStream(const std::string& name, uint32_t id) {
    if (id == 0 || id >= kStreamSlots || !streams_[id] || streams_[id]->Type() != ST_NEUTRAL) return nullptr;
    auto stream = std::make_unique<CVelaRTMPNetInStream>(id, name, this, id_, chunkSizeIn_);
    CVelaRTMPNetInStream* raw = stream.get();
    Retire(std::move(streams_[id]));
    streams_[id] = std::move(stream);
    return raw;
}

CVelaRTMPNetOutStream* CVelaRTMPProtocol::CreateNetOutStream(const std::string& name, uint32_t id) {
    if (id == 0 || id >= kStreamSlots || !streams_[id] || streams_[id]->Type() != ST_NEUTRAL) return nullptr;
    // Video takes a channel first. If audio cannot get one, the video channel goes back and
    // nothing changes; ReleaseChannel(0) does nothing when video got none.
    const uint32_t video = AllocateChannel();
    const uint32_t audio = video ? AllocateChannel() : 0;
    if (!audio) {
        ReleaseChannel(video);
        return nullptr;
    }
    auto stream = std::make_unique<CVelaRTMPNetOutStream>(id, name, this, id_, chunkSizeOut_, video, audio);
    CVelaRTMPNetOutStream* raw = stream.get();
    Retire(std::move(streams_[id]));
    streams_[id] = std::move(stream);
    return raw;
}

CVelaRTMPFLVFileInStream* CVelaRTMPProtocol::CreateFLVStream(const std::string& path) {
    std::string lower = path;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Accepts only paths ending in .flv, in any case, with at least one character before it; a
    // bare ".flv" is refused.
    if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".flv") != 0) return nullptr;
    auto stream = std::make_unique<CVelaRTMPFLVFileInStream>(path, this, id_);
    if (!stream->Open()) return nullptr;
    flvStreams_.push_back(std::move(stream));
    return flvStreams_.back().get();
}

// Moved to retired_ rather than freed, for the same reason as in Retire; an unknown pointer is
// ignored.
void CVelaRTMPProtocol::RemoveFLVStream(CVelaRTMPInSteam* stream) {
    for (auto it = flvStreams_.begin(); it != flvStreams_.end(); ++it)
        if (it->get() == stream) {
            retired_.push_back(std::move(*it));
            flvStreams_.erase(it);
            return;
        }
}

void CVelaRTMPProtocol::LinkOutStream(CVelaRTMPOutStream* stream) {
    // No duplicates are kept; the newest stream goes first.
    if (stream && std::find(outStreams_.begin(), outStreams_.end(), stream) == outStreams_.end())
        outStreams_.push_front(stream);
}

void CVelaRTMPProtocol::Log(const std::string& text) const {
    if (server_)
        server_->Log(text);
    else
        TavLogText(text);
}

void CVelaRTMPProtocol::Attach(ClientContext* context, CVelaRTMPApplication* application) {
    context_ = context;
    application_ = application;
    if (context_) {
        connectionId_ = context_->identifier;
        // The first package asked for is C0 plus C1.
        context_->packageSize = 1 + kHandshakeSize;
    }
}

void CVelaRTMPProtocol::Detach() {
    context_ = nullptr;
    application_ = nullptr;
    // With closing_ set, every later OnData fails and Close does nothing.
    closing_ = true;
}

void CVelaRTMPProtocol::Close(const std::string& reason) {
    // closing_ makes sure the server is asked to disconnect only once; it also ends the loop in
    // ParseChunks.
    if (closing_) return;
    closing_ = true;
    Log(FormatText("Closing connection %u: %s", connectionId_, reason.c_str()));
    if (server_ && context_) server_->DisconnectClient(context_);
}

bool CVelaRTMPProtocol::OnData(CIOCPBuffer& buffer, uint32_t size) {
    if (closing_) return false;
    // Takes at most the unread part of the package. Bytes left in pending_ by earlier calls are
    // parsed together with the new ones.
    size = std::min(size, buffer.Unread());
    pending_.insert(pending_.end(), buffer.ReadPtr(), buffer.ReadPtr() + size);
    bool ok = true;
    if (!handshakeDone_) ok = Handshake();
    if (ok && handshakeDone_) ok = ParseChunks();
    // Retired streams are freed only here, after all chunks of this data have been handled.
    ReleaseRetired();
    if (ok && handshakeDone_ && !closing_) Acknowledge();
    return ok && !closing_;
}

bool CVelaRTMPProtocol::Handshake() {
    if (handshakeState_ == 0) {
        if (pending_.size() < 1 + kHandshakeSize) return true;
        // C0 must carry version 3.
        if (pending_[0] != 3) {
            Log("Invalid handshake");
            Close("Invalid handshake");
            return false;
        }
        std::vector<uint8_t> reply;
        reply.reserve(1 + 2 * kHandshakeSize);
        // The reply is version, S1 and the client's C1 echoed back as S2, queued as one send.
        reply.push_back(3);
        const auto& s1 = ServerHandshakeBlock();
        reply.insert(reply.end(), s1.begin(), s1.end());
        reply.insert(reply.end(), pending_.begin() + 1, pending_.begin() + 1 + kHandshakeSize);
        // If the reply cannot be queued, the bytes stay in pending_ and the state stays 0.
        if (!Queue(reply.data(), reply.size())) return false;
        pending_.erase(pending_.begin(), pending_.begin() + 1 + kHandshakeSize);
        handshakeState_ = 3;
        if (context_) context_->packageSize = kHandshakeSize;
    }
    // C2 is discarded unchecked. After it, packageSize 0 takes whatever arrives, and established
    // keeps the server from closing the connection at its limit.
    if (handshakeState_ == 3) {
        if (pending_.size() < kHandshakeSize) return true;
        pending_.erase(pending_.begin(), pending_.begin() + kHandshakeSize);
        handshakeDone_ = true;
        handshakeState_ = 4;
        if (context_) {
            context_->packageSize = 0;
            context_->established = true;
        }
    }
    return true;
}

// Parses chunks from the front of pending_ and stops before any chunk that is not yet complete,
// leaving its bytes for the next call. Consumed bytes are erased once, at the end.
bool CVelaRTMPProtocol::ParseChunks() {
    size_t pos = 0;
    while (!closing_) {
        const size_t available = pending_.size() - pos;
        if (available == 0) break;
        const uint8_t* p = pending_.data() + pos;
        // The first byte holds a two-bit form and a six-bit id. Ids 0 and 1 mean one or two more
        // id bytes follow; for example, bytes 0x01 0x10 0x02 give 2*256+16+64 = 592.
        const uint8_t form = p[0] >> 6;
        uint32_t csid = p[0] & 0x3F;
        size_t basic = 1;
        if (csid == 0) {
            basic = 2;
            if (available < basic) {
                Log("Not enough data");
                break;
            }
            csid = p[1] + 64u;
        } else if (csid == 1) {
            basic = 3;
            if (available < basic) {
                Log("Not enough data");
                break;
            }
            csid = p[2] * 256u + p[1] + 64u;
        }
        auto found = chunkStreams_.find(csid);
        ChunkStream* existing = found == chunkStreams_.end() ? nullptr : &found->second;
        // A chunk stream seen for the first time starts zero-filled, whatever its form.
        const RtmpHeaderRecord previous = existing ? existing->wire : RtmpHeaderRecord{};
        const uint32_t headerSize = kMessageHeaderSize[form];
        if (available < basic + headerSize) {
            Log("Not enough data");
            break;
        }
        const uint8_t* h = p + basic;
        const uint32_t field24 = form <= 2 ? tav::GetBe24(h) : 0;
        // A 24-bit field equal to the mark means a four-byte timestamp follows the message header.
        // Form 3 has no such field and inherits whether the last header of this chunk stream had
        // one.
        const bool extended = form <= 2 ? field24 == kExtendedTimestampMark : previous.HasExtendedTimestamp();
        const size_t headerLength = basic + headerSize + (extended ? 4 : 0);
        if (available < headerLength) {
            Log("Not enough data");
            break;
        }
        // Starts from the previous header, so the fields a shorter form leaves out keep their last
        // values.
        RtmpHeaderRecord wire = previous;
        wire.bytes[0] = static_cast<uint8_t>(form << 6 | (csid & 0x3F));
        if (form <= 2) wire.SetTimestamp(extended ? tav::GetBe32(h + headerSize) : field24);
        if (form <= 1) {
            wire.SetMessageLength(tav::GetBe24(h + 3));
            wire.SetMessageType(h[6]);
        }
        if (form == 0) wire.SetStreamId(tav::GetLe32(h + 7));
        wire.SetComplete(true);

        const uint32_t consumed = existing ? existing->consumed : 0;
        // A chunk starts a new message unless it is form 3 and the stream is partway through one.
        const bool start = consumed == 0 || form != 3;
        const uint32_t length = wire.MessageLength();
        const uint32_t lastTime = existing ? existing->time : 0;
        uint32_t time = lastTime;
        // Form 0 gives an absolute time; forms 1 and 2 give a delta on the last time. For example,
        // last time 1000 with a form 1 delta of 40 gives 1040.
        if (start) {
            if (form == 0)
                time = wire.Timestamp();
            else if (form <= 2)
                time = lastTime + wire.Timestamp();
            else
                time = lastTime + previous.Timestamp();  // a new message on a type-3 header repeats the last field
        }
        // A message longer than the incoming chunk size arrives in pieces: with chunk size 128, a
        // 300-byte message comes as 128, 128 and 44 bytes.
        const uint32_t remaining = start ? length : length - consumed;
        const uint32_t chunk = std::min(remaining, chunkSizeIn_);
        // If the whole chunk has not arrived, parsing stops before any state changes, so this
        // header is parsed again next time.
        if (available < headerLength + chunk) break;

        ChunkStream& stream = existing ? *existing : chunkStreams_[csid];
        // A new message header on a stream still inside a message drops that message and lowers
        // the count of messages in progress.
        if (start && stream.partial) {
            Log(FormatText("Message on chunk stream %u cut by a new header: dropped", csid));
            stream.partial = false;
            --partialMessages_;
            stream.message.reset();
        }
        stream.wire = wire;
        if (start) {
            stream.time = time;
            stream.consumed = 0;
            stream.skipping = false;
            if (chunk < length) {
                // kMaxPartialMessages limits how many chunk streams may be inside a split message
                // at once.
                if (partialMessages_ >= kMaxPartialMessages) {
                    Close("too many messages in progress");
                    break;
                }
                stream.partial = true;
                ++partialMessages_;
            }
        }
        // Handlers see the computed absolute time, not the delta as it came on the wire.
        RtmpHeaderRecord header = wire;
        header.SetTimestamp(stream.time);
        pos += headerLength;
        OnMessageChunk(csid, stream, header, pending_.data() + pos, chunk, start);
        pos += chunk;
        stream.consumed += chunk;
        if (stream.consumed >= length) {
            stream.consumed = 0;
            if (stream.partial) {
                stream.partial = false;
                --partialMessages_;
            }
        }
    }
    // Capped at the size of pending_ so the erase stays in range.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, pending_.size())));
    return !closing_;
}

// Audio and video are passed on chunk by chunk, with their offset into the message, to the net in
// stream of the message's stream id. Any other type is collected and handed to the application
// only when complete.
void CVelaRTMPProtocol::OnMessageChunk(uint32_t csid, ChunkStream& stream, const RtmpHeaderRecord& header,
                                       const uint8_t* data, uint32_t length, bool start) {
    const uint8_t type = header.MessageType();
    const uint32_t messageLength = header.MessageLength();
    if (type == RM_AUDIO || type == RM_VIDEO) {
        const uint32_t id = header.StreamId();
        CVelaRTMPStream* target = id > 0 && id < kStreamSlots ? streams_[id].get() : nullptr;
        if (!target || target->Type() != ST_NET_IN) {
            if (start) Log(FormatText("Media message for stream %u without a published stream: skipped", id));
            stream.skipping = true;
        }
        // Once skipping is set, the rest of this message is dropped; ParseChunks clears it at the
        // next message start.
        if (stream.skipping || length == 0) return;
        const bool fed = type == RM_VIDEO ? target->FeedData(data, length, stream.consumed, header)
                                          : target->ForwardData(data, length, stream.consumed, header);
        if (!fed) {
            Log("Unable to feed video");
            stream.skipping = true;
        }
        return;
    }
    if (start) {
        // Non-media messages larger than one buffer are skipped whole.
        if (messageLength > kIOCPBufferSize) {
            Log(FormatText("Message of type %u with %u bytes on chunk stream %u: too long, skipped", type,
                           messageLength, csid));
            stream.skipping = true;
        } else {
            stream.message = std::make_unique<CIOCPBuffer>();
        }
    }
    if (stream.skipping || !stream.message) return;
    stream.message->AddData(data, length);
    // stream.consumed still counts only the bytes before this chunk; ParseChunks adds length after
    // this returns.
    if (stream.consumed + length < messageLength) return;

    Log("RTMP new order coming in");
    std::unique_ptr<CIOCPBuffer> message = std::move(stream.message);
    // An abort message names a chunk stream whose unfinished message is thrown away. The stream
    // carrying the abort itself is left alone.
    if (type == RM_ABORT && message->Used() >= 4) {
        auto aborted = chunkStreams_.find(tav::GetBe32(message->Data()));
        if (aborted != chunkStreams_.end() && &aborted->second != &stream && aborted->second.partial) {
            ChunkStream& other = aborted->second;
            other.partial = false;
            --partialMessages_;
            other.consumed = 0;
            other.message.reset();
            other.skipping = false;
        }
    }
    if (!application_) {
        Log("RTMP connection no longer associated with an application");
        return;
    }
    // Set before the hand-over, so it names the chunk stream of the message being processed.
    currentChunkStream_ = csid;
    if (!application_->ProcessMessage(this, header, *message)) Log("Unable to send rtmp message to application");
}

void CVelaRTMPProtocol::Acknowledge() {
    // A window of 0 turns acknowledgements off. With a window of 2500000, one is sent each time
    // that many more bytes have arrived, carrying the low 32 bits of the total.
    if (!context_ || acknowledgementWindow_ == 0 ||
        context_->bytesReceived - lastAcknowledged_ < acknowledgementWindow_)
        return;
    lastAcknowledged_ = context_->bytesReceived;
    acknowledgement_["bytesRead"] = static_cast<uint32_t>(context_->bytesReceived);
    Variant message = acknowledgement_;
    SendMessage(message);
}

bool CVelaRTMPProtocol::Queue(const uint8_t* data, size_t size) {
    // False without a server or an attached context, as after Detach.
    if (!server_ || !context_) return false;
    return server_->ASendToContext(context_, data, size);
}

bool CVelaRTMPProtocol::SendMessage(Variant& message) {
    const Variant* header = message.Find("header");
    const Variant* channel = header ? header->Find("channelId") : nullptr;
    if (!channel) {
        Log("Unable to deserialize header");
        return false;
    }
    CIOCPBuffer out;
    // Only the low six bits of channelId choose the per-channel outgoing header state given to the
    // serializer.
    if (!serializer_.Serialize(message, outgoing_[channel->AsUInt32() & 0x3F], out, chunkSizeOut_)) {
        Log("Unable to serialize RTMP message");
        return false;
    }
    return Queue(out.Data(), out.Used());
}

bool CVelaRTMPProtocol::SendHeaderAndData(const RtmpHeaderRecord& header, const uint8_t* data, uint32_t length) {
    // A member buffer reused for every message, so its capacity stays between sends.
    chunked_.clear();
    ChunkMessage(outgoing_[header.ChannelBits()], header, data, length, chunkSizeOut_, chunked_);
    if (!Queue(chunked_.data(), chunked_.size())) {
        Log(FormatText("Unable to send header: %s", HeaderToText(header).c_str()));
        return false;
    }
    return true;
}

bool CVelaRTMPProtocol::SendRaw(const uint8_t* data, uint32_t length) {
    return Queue(data, length);
}

bool CVelaRTMPProtocol::SetChunkSizeIn(uint32_t size) {
    // A refused size closes the connection. An accepted one also goes to every published stream
    // for its chunk reassembly.
    if (size == 0 || size > kMaxChunkSize) {
        Close(FormatText("chunk size %u refused", size));
        return false;
    }
    chunkSizeIn_ = size;
    for (auto& stream : streams_)
        if (stream && stream->Type() == ST_NET_IN) stream->SetChunkSize(size);
    return true;
}

bool CVelaRTMPProtocol::SetChunkSizeOut(uint32_t size) {
    // Only an increase is sent. A size not above the current one, or above 0x7FFFFFFF, is ignored
    // and counts as success.
    if (size <= chunkSizeOut_ || size > 0x7FFFFFFF) return true;
    Variant message = BuildChunkSize(size);
    if (!SendMessage(message)) return false;
    // Updated only after the message is queued, because that message itself must go out in the old
    // size.
    chunkSizeOut_ = size;
    for (auto& stream : streams_)
        if (stream && IsOutStreamType(stream->Type())) stream->SetChunkSize(size);
    return true;
}

bool CVelaRTMPProtocol::CreateStream(uint32_t& id) {
    // id 0 asks for the lowest free slot from 1 and returns it through id; a given id must be free
    // and below kStreamSlots.
    if (id == 0) {
        for (uint32_t slot = 1; slot < kStreamSlots; ++slot)
            if (!streams_[slot]) {
                id = slot;
                break;
            }
        if (id == 0) return false;
    } else if (id >= kStreamSlots || streams_[id]) {
        return false;
    }
    streams_[id] = std::make_unique<CVelaRTMPNeutralStream>(id, this, id_);
    return true;
}

bool CVelaRTMPProtocol::ReplaceNeutralStream(uint32_t id, std::unique_ptr<CVelaRTMPStream> stream) {
    if (id == 0 || id >= kStreamSlots || !streams_[id] || streams_[id]->Type() != ST_NEUTRAL || !stream) return false;
    Retire(std::move(streams_[id]));
    streams_[id] = std::move(stream);
    return true;
}

bool CVelaRTMPProtocol::ResetStream(uint32_t id, bool deferred) {
    if (id == 0 || id >= kStreamSlots || !streams_[id] || streams_[id]->Type() == ST_NEUTRAL) return false;
    // A published stream reset with deferred only gets a close request. Otherwise the stream is
    // retired and its slot gets a fresh neutral stream.
    if (deferred && streams_[id]->Type() == ST_NET_IN) return streams_[id]->RequestClose();
    Retire(std::move(streams_[id]));
    streams_[id] = std::make_unique<CVelaRTMPNeutralStream>(id, this, id_);
    return true;
}

bool CVelaRTMPProtocol::CloseStream(uint32_t id) {
    if (id == 0 || id >= kStreamSlots || !streams_[id]) return false;
    // Published streams only get a close request; any other stream is retired and its slot left
    // empty.
    if (streams_[id]->Type() == ST_NET_IN) return streams_[id]->RequestClose();
    Retire(std::move(streams_[id]));
    return true;
}

CVelaRTMPStream* CVelaRTMPProtocol::GetStream(uint32_t id) const {
    // Slot 0 is never filled by the methods here, so id 0 gives null.
    return id < kStreamSlots ? streams_[id].get() : nullptr;
}

std::vector<CVelaRTMPStream*> CVelaRTMPProtocol::ListStreams() const {
    std::vector<CVelaRTMPStream*> all;
    for (const auto& stream : streams_)
        if (stream) all.push_back(stream.get());
    return all;
}

uint32_t CVelaRTMPProtocol::AllocateChannel() {
    if (freeChannels_.empty()) return 0;
    // Ids are taken from the front, so the lowest free id is handed out first.
    const uint32_t id = freeChannels_.front();
    freeChannels_.erase(freeChannels_.begin());
    takenChannels_.insert(id);
    return id;
}

void CVelaRTMPProtocol::ReleaseChannel(uint32_t id) {
    // Only an id handed out and not yet returned goes back, so none is ever given twice.
    if (!takenChannels_.erase(id)) return;
    // Ids up to 63 go back to the front to be reused first; higher ones go to the end.
    if (id <= 63)
        freeChannels_.insert(freeChannels_.begin(), id);
    else
        freeChannels_.push_back(id);
}

}  // namespace vela_rtmp
