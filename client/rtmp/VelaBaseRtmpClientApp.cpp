/*
 * Runs the server side of RTMP connections: it owns one protocol object per connection, decodes
 * each incoming message by its type, and answers commands with reply messages built as Variant
 * trees. ProcessMessage handles the control messages itself and hands invokes to ProcessInvoke,
 * which decodes the request and picks a handler by its functionName. The handlers share a stream
 * registry that pairs publishers (net in streams) with players (net out streams) by name, and a
 * play with no live source falls back to an FLV file under the media folder. Closing a protocol
 * only marks it; DeleteClosedProtocols or DeleteProtocols removes it later once it is not busy.
 * The entry points let outside code look up protocols, set data sinks, seek file playback and feed
 * data to players by stream name.
 */
#include "client/rtmp/VelaBaseRtmpClientApp.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "client/base/VelaTavBaseLog.h"
#include "client/rtmp/IOCPS.h"

namespace vela_rtmp {

namespace {

// Lowercases ASCII letters only; every other byte, UTF-8 included, is kept as it is, so name
// matching ignores case only for A-Z.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Builds the header map shared by every outgoing message. The timestamp and messageLength are set
// to 0 here, and nothing in this file changes them.
Variant Header(uint32_t channel, uint8_t type, uint32_t stream) {
    Variant header;
    header["headerType"] = static_cast<int32_t>(0);
    header["channelId"] = channel;
    header["timestamp"] = static_cast<uint32_t>(0);
    header["messageLength"] = static_cast<uint32_t>(0);
    header["messageType"] = type;
    header["streamId"] = stream;
    return header;
}

// Uses Find rather than operator[], so a const request is never given new children, and a missing
// level at any depth gives null. Parameter 0 is the command object; for publish, play and
// releaseStream the stream name is parameter 1.
const Variant* Parameter(const Variant& request, uint32_t index) {
    const Variant* invoke = request.Find("invoke");
    const Variant* parameters = invoke ? invoke->Find("parameters") : nullptr;
    return parameters ? parameters->Find(Variant::IndexKey(index)) : nullptr;
}

// A missing header or key reads as 0, so a request with no streamId is treated as slot 0.
uint32_t HeaderValue(const Variant& request, const char* key) {
    const Variant* header = request.Find("header");
    const Variant* value = header ? header->Find(key) : nullptr;
    return value ? value->AsUInt32() : 0;
}

// A finite id is truncated toward zero, so 3.7 goes back as 3 and -2.5 as -2.
double Transaction(const Variant& request) {
    const Variant* invoke = request.Find("invoke");
    const Variant* id = invoke ? invoke->Find("id") : nullptr;
    const double value = id ? id->AsDouble() : 0.0;
    // Made an integer only within the exactly held integers (2^53): beyond them, for
    // infinities and NaN the conversion is undefined, and the value goes back as it came.
    constexpr double kExactIntegers = 9007199254740992.0;
    return std::fabs(value) <= kExactIntegers ? static_cast<double>(static_cast<int64_t>(value)) : value;
}

}  // namespace

// A missing name gives an empty name. A missing or null mediaFolder gives an empty folder, which
// GetStreamFilePath reads as the working directory.
CVelaBaseRtmpClientApp::CVelaBaseRtmpClientApp(IOCPS* server, const Variant& configuration)
    : server_(server), configuration_(configuration), registry_(this) {
    const Variant* name = configuration_.Find("name");
    name_ = name ? name->AsText() : std::string();
    const Variant* folder = configuration_.Find("mediaFolder");
    mediaFolder_ = folder && folder->Type() != V_NULL ? folder->AsText() : std::string();
    std::error_code ignored;
    // Creates a folder literally called MediaFolder in the working directory, whatever
    // mediaFolder_ says. All errors, including an existing folder, are ignored.
    std::filesystem::create_directory("MediaFolder", ignored);
}

// Every protocol is marked closed first, so the closed-and-not-busy test in DeleteProtocols can
// pass for each of them.
CVelaBaseRtmpClientApp::~CVelaBaseRtmpClientApp() {
    ClearProtocols();
    DeleteProtocols();
}

// Falls back to the shared log when the app was made without a server.
void CVelaBaseRtmpClientApp::Log(const std::string& text) const {
    if (server_)
        server_->Log(text);
    else
        TavLogText(text);
}

// Connections.

CVelaRTMPProtocol* CVelaBaseRtmpClientApp::GetNewProtocol() {
    // The app owns the protocol through the map keyed by its Id(). The raw pointer it hands back
    // stays valid until DeleteProtocol. An id that is already present replaces, and so destroys,
    // the earlier protocol.
    TavLogText("GetNewProtocol in");
    TavLogText("GetNewProtocol in 2");
    auto protocol = std::make_unique<CVelaRTMPProtocol>(server_);
    CVelaRTMPProtocol* raw = protocol.get();
    protocols_[raw->Id()] = std::move(protocol);
    TavLogText("GetNewProtocol out");
    return raw;
}

// Null and protocols this app does not own are ignored. Marking only flags the protocol, and
// deletion waits for a later sweep.
void CVelaBaseRtmpClientApp::MarkProtocolClosed(CVelaRTMPProtocol* protocol) {
    if (protocol && protocols_.count(protocol->Id())) protocol->closed = true;
}

// Only marks every protocol closed; nothing is deleted until DeleteProtocols or
// DeleteClosedProtocols runs.
void CVelaBaseRtmpClientApp::ClearProtocols() {
    TavLogText("ClearProtocols in");
    TavLogText("ClearProtocols in 2");
    for (auto& [id, protocol] : protocols_) protocol->closed = true;
    TavLogText("ClearProtocols out");
}

// Ownership is moved out before the entry is erased, so the protocol is still alive while the
// registry and the shared objects drop it by id. It is destroyed last. An unknown id does nothing.
void CVelaBaseRtmpClientApp::DeleteProtocol(uint32_t id) {
    auto it = protocols_.find(id);
    if (it == protocols_.end()) return;
    std::unique_ptr<CVelaRTMPProtocol> protocol = std::move(it->second);
    protocols_.erase(it);
    registry_.UnregisterConnection(id);
    sharedObjects_.UnregisterProtocol(id);
    protocol.reset();
}

// Makes at most 100 passes. Each pass deletes the protocols that are closed and not busy, and the
// loop stops as soon as a pass deletes none or the map is empty.
void CVelaBaseRtmpClientApp::DeleteProtocols() {
    // Everything runs on one thread, so nothing is busy between calls: passes end at once.
    for (int pass = 0; pass < 100 && !protocols_.empty(); ++pass) {
        TavLogText("DeleteProtocols in");
        TavLogText("DeleteProtocols in 2");
        // Ids are gathered first because DeleteProtocol erases from protocols_, which would break
        // the iteration if it were done in place.
        std::vector<uint32_t> due;
        for (auto& [id, protocol] : protocols_)
            if (protocol->closed && protocol->busy == 0) due.push_back(id);
        for (uint32_t id : due) {
            TavLogText("flash connect broken,close rtmp protocol stack");
            DeleteProtocol(id);
        }
        TavLogText("DeleteProtocols out");
        if (due.empty()) break;
    }
}

// Makes a single sweep. A protocol that is not due, including one that is closed but still busy,
// has ReleaseRetired called on it instead.
void CVelaBaseRtmpClientApp::DeleteClosedProtocols() {
    std::vector<uint32_t> due;
    for (auto& [id, protocol] : protocols_) {
        if (protocol->closed && protocol->busy == 0)
            due.push_back(id);
        else
            protocol->ReleaseRetired();
    }
    for (uint32_t id : due) {
        TavLogText("flash connect broken,close rtmp protocol stack");
        DeleteProtocol(id);
        TavLogText("GOD delete protocol");
    }
}

// Dispatch.

bool CVelaBaseRtmpClientApp::Decode(const RtmpHeaderRecord& header, CIOCPBuffer& buffer, Variant& message) {
    // Fills the message tree from the buffer using the serializer; a false result means the
    // payload could not be decoded.
    return serializer_.Deserialize(header, buffer, message);
}

// Returns false when decoding fails or the type is unknown. User control, peer bandwidth and
// notify messages are decoded and then dropped.
bool CVelaBaseRtmpClientApp::ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header,
                                            CIOCPBuffer& buffer) {
    Variant message;
    switch (header.MessageType()) {
        case RM_CHUNK_SIZE:
            Log("ProcessChunkSize:\n");
            if (!Decode(header, buffer, message)) return false;
            return protocol->SetChunkSizeIn(message["chunkSize"].AsUInt32());
        case RM_BYTES_READ:
            Log("ProcessBytesRead:\n");
            if (!Decode(header, buffer, message)) return false;
            // The count is cast for %d, so a value above 2147483647 is logged as negative.
            Log(FormatText("Bytes read:%d", static_cast<int32_t>(message["bytesRead"].AsUInt32())));
            return true;
        case RM_USER_CONTROL:
            Log("ProcessPing:\n");
            return Decode(header, buffer, message);
        case RM_WINDOW_ACK_SIZE:
            Log("ProcessServerBW:\n");
            if (!Decode(header, buffer, message)) return false;
            protocol->SetAcknowledgementWindow(message["serverBw"].AsUInt32());
            return true;
        case RM_PEER_BANDWIDTH:
            Log("ProcessClientBW:\n");
            return Decode(header, buffer, message);
        case RM_FLEX_INVOKE:
            // Skips one leading byte and then decodes the rest exactly like a normal invoke. An
            // empty buffer skips nothing.
            if (buffer.Unread() > 0) buffer.Skip(1);
            return ProcessInvoke(protocol, header, buffer);
        case RM_NOTIFY:
            Log("ProcessNotify:\n");
            return Decode(header, buffer, message);
        case RM_SHARED_OBJECT:
            Log("ProcessSharedObject:\n");
            if (!Decode(header, buffer, message)) return false;
            return sharedObjects_.Process(message, protocol);
        case RM_INVOKE: return ProcessInvoke(protocol, header, buffer);
        default: Log("Message type: not yet implemented"); return false;
    }
}

// The whole request is logged as XML before dispatch. Any name not listed goes to
// ProcessInvokeGeneric.
bool CVelaBaseRtmpClientApp::ProcessInvoke(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header,
                                           CIOCPBuffer& buffer) {
    Log("ProcessInvoke:\n");
    Variant request;
    if (!Decode(header, buffer, request)) return false;
    const std::string name = request["invoke"]["functionName"].AsText();
    Log(request.ToXML("", 0));
    if (name == "connect") return ProcessInvokeConnect(protocol, request);
    if (name == "createStream") return ProcessInvokeCreateStream(protocol, request);
    if (name == "publish") return ProcessInvokePublish(protocol, request);
    if (name == "play") return ProcessInvokePlay(protocol, request);
    if (name == "closeStream") return ProcessInvokeCloseStream(protocol, request);
    if (name == "releaseStream") return ProcessInvokeReleaseStream(protocol, request);
    if (name == "deleteStream") return ProcessInvokeDeleteStream(protocol, request);
    if (name == "_result") return ProcessInvokeResult(protocol, request);
    if (name == "onStatus") return ProcessInvokeOnStatus(protocol, request);
    return ProcessInvokeGeneric(protocol, request);
}

// Only user control, window acknowledgement size, peer bandwidth and invoke messages may be sent.
// Any other type, including a missing header (type 0), is refused without sending.
bool CVelaBaseRtmpClientApp::SendRtmpMessage(CVelaRTMPProtocol* protocol, Variant& message) {
    const uint32_t type = HeaderValue(message, "messageType");
    if (type != RM_USER_CONTROL && type != RM_WINDOW_ACK_SIZE && type != RM_PEER_BANDWIDTH && type != RM_INVOKE)
        return false;
    return protocol->SendMessage(message);
}

// Commands.

bool CVelaBaseRtmpClientApp::ProcessInvokeConnect(CVelaRTMPProtocol* protocol, Variant& request) {
    // The client's parameters are stored first. Then the window size, the peer bandwidth and the
    // _result are sent in that order, and the method stops at the first send that fails.
    Log("ProcessInvokeConnect:\n");
    protocol->SetCustomParameters(request);
    Variant ack = BuildWindowAckSize();
    if (!SendRtmpMessage(protocol, ack)) return false;
    Variant bandwidth = BuildPeerBandwidth();
    if (!SendRtmpMessage(protocol, bandwidth)) return false;
    Variant result = BuildConnectResult(request, "status", "NetConnection.Connect.Success", "Connection succeeded");
    return SendRtmpMessage(protocol, result);
}

// The protocol picks the new slot. The _result echoes the request's channel, transaction and
// stream id, so a transaction of 2 that gets slot 1 is answered with id 2 and parameters [null,
// 1].
bool CVelaBaseRtmpClientApp::ProcessInvokeCreateStream(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokeCreateStream:\n");
    uint32_t slot = 0;
    if (!protocol->CreateStream(slot)) {
        Log("CreateNeutralStream failed");
        return false;
    }
    Variant result = BuildNumberResult(HeaderValue(request, "channelId"), Transaction(request), slot,
                                       HeaderValue(request, "streamId"));
    return SendRtmpMessage(protocol, result);
}

// A name published on any connection is refused, and a missing name is treated as empty.
bool CVelaBaseRtmpClientApp::ProcessInvokePublish(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokePublish:\n");
    const Variant* nameValue = Parameter(request, 1);
    const std::string name = nameValue ? nameValue->AsText() : std::string();
    if (registry_.FindPublishedByName(name)) {
        Log(FormatText("Stream %s already published", name.c_str()));
        return false;
    }
    const uint32_t channel = HeaderValue(request, "channelId");
    const uint32_t slot = HeaderValue(request, "streamId");
    // The in stream takes the request's streamId slot and gets the current default sink.
    CVelaRTMPNetInStream* stream = protocol->CreateNetInStream(name, slot);
    if (!stream) {
        Log("CreateNIS:Unable to create stream");
        return false;
    }
    stream->SetSink(defaultSink_);
    registry_.Register(stream);
    // Players already waiting for this name are hooked up now. Each one is attached only if its
    // StreamBegin, reset and start messages were all sent.
    for (CVelaRTMPStream* waiting : registry_.FindPlayedByName(name)) {
        if (waiting->Type() != ST_NET_OUT) continue;
        auto* player = static_cast<CVelaRTMPOutStream*>(waiting);
        if (SendPlayResetAndStart(player)) stream->AttachOutStream(player);
    }
    // Publish.Start goes on the request's channel and slot with transaction 0.
    Variant status = BuildStatusEvent(channel, slot, 0, "status", "NetStream.Publish.Start",
                                      FormatText("Stream %s is now published", name.c_str()), name,
                                      stream->UniqueName());
    return SendRtmpMessage(protocol, status);
}

bool CVelaBaseRtmpClientApp::ProcessInvokePlay(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokePlay:\n");
    const Variant* nameValue = Parameter(request, 1);
    const std::string name = nameValue ? nameValue->AsText() : std::string();
    CVelaRTMPNetOutStream* player = protocol->CreateNetOutStream(name, HeaderValue(request, "streamId"));
    if (!player) {
        Log("ProcessInvokePlay:pOutboundStream == NULL");
        return false;
    }
    // -2 is the start value used when parameter 2 is missing or is not a double.
    double start = -2;
    const Variant* startValue = Parameter(request, 2);
    if (startValue && startValue->Type() == V_DOUBLE) start = startValue->AsDouble();
    registry_.Register(player);
    // The player is registered before any message is sent, so a publish of this name that comes
    // later can find it.
    if (!SendPlayResetAndStart(player)) {
        Log("Unable to reset stream");
        return false;
    }
    TavLogText("flash video connected and play");
    // Any negative value other than -1 becomes -2; -5 becomes -2, while 0 or 12.5 are kept.
    if (start < 0 && start != -1) start = -2;
    // Truncation makes 12.5 into 12. A live source is looked up only for modes -1 and -2.
    const int64_t mode = static_cast<int64_t>(start);
    CVelaRTMPStream* published = mode < 0 ? registry_.FindPublishedByName(name) : nullptr;
    if (published && published->Type() == ST_NET_IN) {
        static_cast<CVelaRTMPNetInStream*>(published)->AttachOutStream(player);
        return true;
    }
    // Mode -1 is live only, so with no publisher the player just waits in the registry. Mode -2
    // and non-negative modes go on to the file below.
    if (mode == -1) return true;
    // The file path comes from GetStreamFilePath and may be empty when no file matches.
    CVelaRTMPFLVFileInStream* file = protocol->CreateFLVStream(GetStreamFilePath(name));
    if (!file) {
        Log(mode == -2 ? "CreateFIS failed" : "pFileInboundStream == NULL");
        return false;
    }
    file->AttachOutStream(player);
    protocol->LinkOutStream(player);
    return true;
}

// Looks the stream up in every table by this protocol's id and slot. An unknown slot counts as
// success, and the registry entry is removed before the slot is reset.
bool CVelaBaseRtmpClientApp::ProcessInvokeCloseStream(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokeCloseStream:\n");
    Log("ProcessInvokeCloseStream");
    const uint32_t slot = HeaderValue(request, "streamId");
    CVelaRTMPStream* stream = registry_.Find(StreamRegistry::Table::All, protocol->Id(), slot);
    if (!stream) return true;
    registry_.Unregister(stream);
    return protocol->ResetStream(slot, true);
}

// Finds the publisher by name on any connection. No match counts as success.
bool CVelaBaseRtmpClientApp::ProcessInvokeReleaseStream(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokeReleaseStream:\n");
    Log("ProcessInvokeReleaseStream");
    (void)protocol;
    const Variant* nameValue = Parameter(request, 1);
    const std::string name = nameValue ? nameValue->AsText() : std::string();
    CVelaRTMPStream* stream = registry_.FindPublishedByName(name);
    if (!stream) return true;
    registry_.Unregister(stream);
    // The stream is closed where it lives, not in the requester's slot of the same number.
    return stream->Protocol()->ResetStream(stream->Slot(), true);
}

// Works like closeStream but closes the slot rather than resetting it; an unknown slot still
// counts as success.
bool CVelaBaseRtmpClientApp::ProcessInvokeDeleteStream(CVelaRTMPProtocol* protocol, Variant& request) {
    Log("ProcessInvokeDeleteStream:\n");
    Log("ProcessInvokeDeleteStream");
    const uint32_t slot = HeaderValue(request, "streamId");
    CVelaRTMPStream* stream = registry_.Find(StreamRegistry::Table::All, protocol->Id(), slot);
    if (!stream) return true;
    TavLogText("DeleteStream");
    registry_.Unregister(stream);
    TavLogText("DeleteStream end");
    return protocol->CloseStream(slot);
}

// Only logs the response as XML and reports success.
bool CVelaBaseRtmpClientApp::ProcessInvokeResult(CVelaRTMPProtocol*, Variant& response) {
    Log("ProcessInvokeResult:\n");
    Log(FormatText("Default implementation of ProcessInvokeResult: Request:\n%s", response.ToXML("", 0).c_str()));
    return true;
}

// Only logs the request as XML and reports success.
bool CVelaBaseRtmpClientApp::ProcessInvokeOnStatus(CVelaRTMPProtocol*, Variant& request) {
    Log("ProcessInvokeOnStatus:\n");
    Log(FormatText("Default implementation of ProcessInvokeOnStatus: Request:\n%s", request.ToXML("", 0).c_str()));
    return true;
}

// Handles every unrecognised command by logging it and reporting success.
bool CVelaBaseRtmpClientApp::ProcessInvokeGeneric(CVelaRTMPProtocol*, Variant& request) {
    Log("ProcessInvokeGeneric:\n");
    Log(FormatText("Default implementation of ProcessInvokeGeneric: Request:\n%s", request.ToXML("", 0).c_str()));
    return true;
}

// Sends StreamBegin, Play.Reset and Play.Start in that order on the player's own protocol,
// stopping at the first failure.
bool CVelaBaseRtmpClientApp::SendPlayResetAndStart(CVelaRTMPOutStream* player) {
    CVelaRTMPProtocol* protocol = player->Protocol();
    Variant begin = BuildStreamBegin(player->Slot());
    if (!SendRtmpMessage(protocol, begin)) return false;
    Variant reset = BuildPlayReset(player->Slot(), FormatText("Playing and resetting %s", player->Name().c_str()),
                                   player->Name(), player->UniqueName());
    if (!SendRtmpMessage(protocol, reset)) return false;
    Variant start = BuildPlayStart(player->Slot(), FormatText("Start playing stream %s", player->Name().c_str()),
                                   player->Name(), player->UniqueName());
    return SendRtmpMessage(protocol, start);
}

// For example "MP4:Videos/Clip" is lowercased to "mp4:videos/clip" and loses its prefix, then
// "videos/clip" is looked up and, failing that, "videos/clip.flv". An empty name, a leading slash
// or backslash, or any backslash gives an empty path. The two prefixes are each stripped once in
// this order, so "mp4:mp3:x" becomes "x".
std::string CVelaBaseRtmpClientApp::GetStreamFilePath(const std::string& requested) const {
    std::string name = Lower(requested);
    if (name.rfind("mp4:", 0) == 0) name.erase(0, 4);
    if (name.rfind("mp3:", 0) == 0) name.erase(0, 4);
    if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find('\\') != std::string::npos)
        return std::string();
    // Each part of the name is matched against the folder's entries without regard to case.
    auto find = [](const std::filesystem::path& folder, const std::string& part) -> std::filesystem::path {
        std::error_code error;
        // If the folder cannot be read, the error ends the loop with no entries and the part
        // counts as not found. When several entries match, the first in directory order wins.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (Lower(entry.path().filename().string()) == part) return entry.path();
        return {};
    };
    auto resolve = [&](const std::string& wanted) -> std::string {
        // The walk starts at the working directory when no media folder was configured.
        std::filesystem::path at(mediaFolder_.empty() ? std::string(".") : mediaFolder_);
        size_t begin = 0;
        // Empty parts end the walk with an empty path; with "a//b", or with "a/" whose last part
        // is empty, nothing is returned. After the last part end equals the size, so begin passes
        // it and the loop stops.
        while (begin <= wanted.size()) {
            const size_t end = std::min(wanted.find('/', begin), wanted.size());
            const std::string part = wanted.substr(begin, end - begin);
            if (part.empty() || part == "." || part == "..") return std::string();
            at = find(at, part);
            if (at.empty()) return std::string();
            begin = end + 1;
        }
        return at.string();
    };
    std::string path = resolve(name);
    // The suffix is added to the already lowercased name, so a file named Clip.FLV matches as
    // well.
    if (path.empty()) path = resolve(name + ".flv");
    return path;
}

// Entry points.

CVelaRTMPProtocol* CVelaBaseRtmpClientApp::FindPublisherProtocol(const std::string& name) {
    // Gives the protocol of the stream published under the name, or null when there is none.
    CVelaRTMPStream* stream = registry_.FindPublishedByName(name);
    return stream ? stream->Protocol() : nullptr;
}

// Gives the protocol of the first net out player of that name, or null.
CVelaRTMPProtocol* CVelaBaseRtmpClientApp::FindFLVPlayerProtocol(const std::string& name) {
    for (CVelaRTMPStream* stream : registry_.FindPlayedByName(name))
        if (stream->Type() == ST_NET_OUT) return stream->Protocol();
    return nullptr;
}

// The sink is set on the current publisher of this name, if any. It is also kept as the default
// for every later publish, whatever that stream's name.
void CVelaBaseRtmpClientApp::SetStreamDataSink(const std::string& name, const SeedFunctionTable* sink) {
    CVelaRTMPStream* stream = registry_.FindPublishedByName(name);
    if (stream && stream->Type() == ST_NET_IN) static_cast<CVelaRTMPNetInStream*>(stream)->SetSink(sink);
    defaultSink_ = sink;
}

// Seeks only players whose linked source is an FLV file; players linked to a live publisher are
// left alone.
void CVelaBaseRtmpClientApp::PlayFLVStreamTo(const std::string& name, uint32_t positionMs) {
    for (CVelaRTMPStream* stream : registry_.FindPlayedByName(name)) {
        if (stream->Type() != ST_NET_OUT) continue;
        CVelaRTMPInSteam* linked = static_cast<CVelaRTMPOutStream*>(stream)->Linked();
        if (linked && linked->Type() == ST_FILE_IN)
            static_cast<CVelaRTMPFLVFileInStream*>(linked)->PlayFLVStreamTo(positionMs);
    }
}

// The same data goes to every net out player registered under the name.
void CVelaBaseRtmpClientApp::FeedP2PStreamData(const std::string& name, const uint8_t* data, uint32_t length,
                                               int32_t kind) {
    for (CVelaRTMPStream* stream : registry_.FindPlayedByName(name))
        if (stream->Type() == ST_NET_OUT) static_cast<CVelaRTMPOutStream*>(stream)->FeedP2P(data, length, kind);
}

// Builders.

Variant CVelaBaseRtmpClientApp::BuildStreamBegin(uint32_t slot) {
    // A user control message on channel 2 and message stream 0 that carries the player's slot in
    // value2.
    Variant message;
    message["header"] = Header(2, RM_USER_CONTROL, 0);
    message["ping"]["pingSize"] = static_cast<uint32_t>(2);
    message["ping"]["value1"] = static_cast<int16_t>(0);
    message["ping"]["value2"] = static_cast<int32_t>(slot);
    return message;
}

// Asks for a fixed acknowledgement window of 2500000 bytes.
Variant CVelaBaseRtmpClientApp::BuildWindowAckSize() {
    Variant message;
    message["header"] = Header(2, RM_WINDOW_ACK_SIZE, 0);
    message["serverBw"] = static_cast<uint32_t>(2500000);
    return message;
}

Variant CVelaBaseRtmpClientApp::BuildPeerBandwidth() {
    Variant message;
    message["header"] = Header(2, RM_PEER_BANDWIDTH, 0);
    message["clientBw"]["value"] = static_cast<uint32_t>(2500000);
    message["clientBw"]["unknown"] = static_cast<uint8_t>(2);
    return message;
}

// The parameters become an array in the order given, so the first one is stored under index 0. The
// transaction is stored as a double.
Variant CVelaBaseRtmpClientApp::BuildInvoke(uint32_t channel, uint32_t stream, const std::string& name,
                                            double transaction, const std::vector<Variant>& parameters) {
    Variant message;
    message["header"] = Header(channel, RM_INVOKE, stream);
    Variant& invoke = message["invoke"];
    invoke["id"] = transaction;
    invoke["functionName"] = name;
    Variant& list = invoke["parameters"];
    list.MarkArray();
    for (const Variant& p : parameters) list.AppendItem(p);
    return message;
}

// Parameter 0 is null and parameter 1 is the info object.
Variant CVelaBaseRtmpClientApp::BuildResult(uint32_t channel, uint32_t stream, const Variant& info,
                                            double transaction) {
    return BuildInvoke(channel, stream, "_result", transaction, {Variant(), info});
}

Variant CVelaBaseRtmpClientApp::BuildStatusResult(uint32_t channel, uint32_t stream, double transaction,
                                                  const std::string& level, const std::string& code,
                                                  const std::string& description, double objectEncoding) {
    Variant info;
    info["level"] = level;
    info["code"] = code;
    info["description"] = description;
    // An encoding of 0 is left out of the reply, while 3 for example is included.
    if (objectEncoding != 0) info["objectEncoding"] = objectEncoding;
    return BuildResult(channel, stream, info, transaction);
}

// The object encoding comes from the command object in parameter 0 and is used only when it is
// numeric. Channel, stream and transaction are echoed from the request.
Variant CVelaBaseRtmpClientApp::BuildConnectResult(const Variant& request, const std::string& level,
                                                   const std::string& code, const std::string& description) {
    double objectEncoding = 0;
    const Variant* command = Parameter(request, 0);
    const Variant* encoding = command ? command->Find("objectEncoding") : nullptr;
    if (encoding && encoding->IsNumber()) objectEncoding = encoding->AsDouble();
    return BuildStatusResult(HeaderValue(request, "channelId"), HeaderValue(request, "streamId"),
                             Transaction(request), level, code, description, objectEncoding);
}

// The value is sent as a double, so slot 1 is sent as 1.0.
Variant CVelaBaseRtmpClientApp::BuildNumberResult(uint32_t channel, double transaction, double value,
                                                  uint32_t stream) {
    Variant number;
    number = value;
    return BuildResult(channel, stream, number, transaction);
}

Variant CVelaBaseRtmpClientApp::BuildOnStatus(uint32_t channel, uint32_t stream, const Variant& info,
                                              double transaction) {
    return BuildInvoke(channel, stream, "onStatus", transaction, {Variant(), info});
}

// The info object carries level, code, description, details and clientid, and is sent as parameter
// 1 of an onStatus invoke.
Variant CVelaBaseRtmpClientApp::BuildStatusEvent(uint32_t channel, uint32_t stream, double transaction,
                                                 const std::string& level, const std::string& code,
                                                 const std::string& description, const std::string& details,
                                                 const std::string& clientId) {
    Variant info;
    info["level"] = level;
    info["code"] = code;
    info["description"] = description;
    info["details"] = details;
    info["clientid"] = clientId;
    return BuildOnStatus(channel, stream, info, transaction);
}

// Sent on channel 3 with transaction 0 to the player's slot.
Variant CVelaBaseRtmpClientApp::BuildPlayReset(uint32_t slot, const std::string& description,
                                               const std::string& details, const std::string& clientId) {
    return BuildStatusEvent(3, slot, 0, "status", "NetStream.Play.Reset", description, details, clientId);
}

// Same as the reset message, but with the code NetStream.Play.Start.
Variant CVelaBaseRtmpClientApp::BuildPlayStart(uint32_t slot, const std::string& description,
                                               const std::string& details, const std::string& clientId) {
    return BuildStatusEvent(3, slot, 0, "status", "NetStream.Play.Start", description, details, clientId);
}

}  // namespace vela_rtmp
