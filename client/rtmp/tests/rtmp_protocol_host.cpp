// Test program: the RTMP transport and connection protocol with a stand-in application that
// answers connect, createStream, publish and play, applies Set Chunk Size and Window
// Acknowledgement Size, and records published media. Prints, one per line:
//   port N
//   msg <type> <csid> <msid> <ts> <len> <command|->   per message handed to the application
//   media <type> <msid> <ts> <len> <crc32 hex>        per complete published media message
//   close <id>                                        per disconnect
// Server log lines go to standard error. Ends on "quit" or the end of standard input.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rtmp/IOCPS.h"
#include "client/rtmp/RTMPProtocol.h"

using namespace vela_rtmp;

namespace {

// One lock for stdout and stderr, so lines written from different threads never interleave.
std::mutex outputLock;

// Flushing after each line lets a reader at the other end of a pipe see it at once.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Header part of an outgoing message description; timestamp and messageLength are left at zero.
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

// A command message whose parameters hold a null value and then info, under index keys 0 and 1.
Variant Invoke(uint32_t channel, uint32_t stream, const char* name, double transaction, const Variant& info) {
    Variant message;
    message["header"] = Header(channel, RM_INVOKE, stream);
    Variant& invoke = message["invoke"];
    invoke["functionName"] = name;
    invoke["id"] = transaction;
    Variant& parameters = invoke["parameters"];
    parameters.MarkArray();
    parameters.AppendItem(Variant());
    parameters.AppendItem(info);
    return message;
}

// details and clientid are left out when their text is empty.
Variant Status(const char* code, const std::string& description, const std::string& details,
               const std::string& clientId) {
    Variant info;
    info["level"] = "status";
    info["code"] = code;
    info["description"] = description;
    if (!details.empty()) info["details"] = details;
    if (!clientId.empty()) info["clientid"] = clientId;
    return info;
}

// A published stream that rebuilds each media message from its chunks and prints it.
class MediaRecorder : public CVelaRTMPStream {
public:
    // The slot doubles as the stream number, and the stream starts with the protocol's current
    // incoming chunk size.
    MediaRecorder(uint32_t slot, const std::string& name, CVelaRTMPProtocol* protocol)
        : CVelaRTMPStream(ST_NET_IN, slot, name, protocol, protocol->Id(), protocol->ChunkSizeIn()) {}

    // Each path reassembles into its own vector, so chunks of the two arriving interleaved stay
    // apart.
    bool FeedData(const uint8_t* data, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override {
        return Take(video_, data, length, received, header);
    }
    bool ForwardData(const uint8_t* data, uint32_t length, uint32_t received, const RtmpHeaderRecord& header) override {
        return Take(audio_, data, length, received, header);
    }
    // Closing is handed back to the protocol, which resets this stream's slot.
    bool RequestClose() override { return Protocol()->ResetStream(Slot(), false); }

private:
    // received is how many bytes of the message came before this chunk: 0 starts a new message,
    // and any other value must equal what is held, or the chunk is reported and refused. A
    // 300-byte message in 128-byte chunks arrives with received 0, 128 and 256, and is printed
    // once the third chunk brings it to 300.
    bool Take(std::vector<uint8_t>& message, const uint8_t* data, uint32_t length, uint32_t received,
              const RtmpHeaderRecord& header) {
        if (received == 0) message.clear();
        if (received != message.size()) {
            Print(FormatText("error chunk at %u, %zu held", received, message.size()));
            return false;
        }
        message.insert(message.end(), data, data + length);
        if (message.size() == header.MessageLength()) {
            // zlib CRC-32 over the whole message, started from 0.
            const uLong crc = crc32(0L, message.data(), static_cast<uInt>(message.size()));
            Print(FormatText("media %u %u %u %u %08lx", header.MessageType(), header.StreamId(), header.Timestamp(),
                             header.MessageLength(), crc));
            message.clear();
        }
        return true;
    }

    std::vector<uint8_t> video_;
    std::vector<uint8_t> audio_;
};

// The IOCPS transport hands each connection's bytes to its own CVelaRTMPProtocol, which calls back
// into ProcessMessage on this same object.
class Host : public IOCPS, public CVelaRTMPApplication {
public:
    // Shutting down in the derived destructor keeps protocols_ and the overrides alive while
    // connections close.
    ~Host() override { ShutDown(); }

    void Log(const std::string& text) override {
        std::lock_guard<std::mutex> lock(outputLock);
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    // Every message is printed; only the four command and control types are decoded, a failed
    // decode of one of them returns false, and other types are accepted unread.
    bool ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& buffer) override {
        const uint8_t type = header.MessageType();
        Variant message;
        std::string command = "-";
        bool decoded = false;
        // A Flex invoke has one extra leading byte before the AMF0 body; skipping it lets the same
        // deserializer read both kinds.
        if (type == RM_FLEX_INVOKE && buffer.Unread() > 0) buffer.Skip(1);
        if (type == RM_INVOKE || type == RM_FLEX_INVOKE || type == RM_CHUNK_SIZE || type == RM_WINDOW_ACK_SIZE) {
            decoded = serializer_.Deserialize(header, buffer, message);
            if (decoded && message.Find("invoke")) command = message["invoke"]["functionName"].AsText();
            // Keeps the msg output on one line, with its last field a single word.
            if (command.empty() || command.find_first_of(" \n") != std::string::npos) command = "?";
        }
        Print(FormatText("msg %u %u %u %u %u %s", type, protocol->CurrentChunkStreamId(), header.StreamId(),
                         header.Timestamp(), header.MessageLength(), command.c_str()));
        if (!decoded)
            return type != RM_INVOKE && type != RM_FLEX_INVOKE && type != RM_CHUNK_SIZE && type != RM_WINDOW_ACK_SIZE;
        // The result of SetChunkSizeIn is passed on, so a refused chunk size fails the message.
        if (type == RM_CHUNK_SIZE) return protocol->SetChunkSizeIn(message["chunkSize"].AsUInt32());
        if (type == RM_WINDOW_ACK_SIZE) {
            protocol->SetAcknowledgementWindow(message["serverBw"].AsUInt32());
            return true;
        }
        return Command(protocol, message, command);
    }

protected:
    // protocols_ owns the protocol, not the context, so it can outlive the disconnect until the
    // next tick.
    void OnContextCreated(ClientContext* context) override {
        auto protocol = std::make_unique<CVelaRTMPProtocol>(this);
        context->protocol = protocol.get();
        protocols_.push_back(std::move(protocol));
    }
    void OnClientConnected(ClientContext* context) override {
        // Attached only when OnContextCreated made a protocol for this context.
        if (context->protocol) context->protocol->Attach(context, this);
    }
    void OnClientDisconnected(ClientContext* context) override {
        Print(FormatText("close %u", context->identifier));
        if (context->protocol) {
            // Only marked closed here; OnPollTick frees it once no call of its own is running.
            context->protocol->Detach();
            context->protocol->closed = true;
        }
        // The context drops its pointer, so OnDataReceived ignores any later data for it.
        context->protocol = nullptr;
    }
    void OnDataReceived(CIOCPBuffer& buffer, uint32_t size, ClientContext* context) override {
        CVelaRTMPProtocol* protocol = context->protocol;
        if (!protocol || size == 0) return;
        // busy stays above zero while OnData runs, so OnPollTick cannot free the protocol under
        // it.
        ++protocol->busy;
        protocol->OnData(buffer, size);
        --protocol->busy;
    }
    // Closed protocols go at the next tick, never inside one of their own calls.
    void OnPollTick() override {
        std::erase_if(protocols_, [](const auto& p) { return p->closed && p->busy == 0; });
    }
    // Frees every protocol at shutdown, closed or not.
    void OnShutdown() override { protocols_.clear(); }

private:
    // Answers connect, createStream, publish and play, and handles closeStream and deleteStream;
    // any other command is accepted without reply. Replies use the request's channel and stream,
    // except play's statuses on channel 3.
    bool Command(CVelaRTMPProtocol* protocol, Variant& request, const std::string& name) {
        const uint32_t channel = request["header"]["channelId"].AsUInt32();
        const uint32_t stream = request["header"]["streamId"].AsUInt32();
        const double transaction = request["invoke"]["id"].AsDouble();
        const Variant* parameters = request["invoke"].Find("parameters");
        // Index 1 is the first argument after the command object, e.g. the stream name for publish
        // and play.
        const Variant* first = parameters ? parameters->Find(Variant::IndexKey(1)) : nullptr;
        const std::string argument = first ? first->AsText() : std::string();
        if (name == "connect") {
            Variant ack;
            // connect gets window acknowledgement size and peer bandwidth of 2500000 each on
            // channel 2, stream 0, then _result; && stops at the first send that fails.
            ack["header"] = Header(2, RM_WINDOW_ACK_SIZE, 0);
            ack["serverBw"] = static_cast<uint32_t>(2500000);
            Variant bandwidth;
            bandwidth["header"] = Header(2, RM_PEER_BANDWIDTH, 0);
            bandwidth["clientBw"]["value"] = static_cast<uint32_t>(2500000);
            bandwidth["clientBw"]["unknown"] = static_cast<uint8_t>(2);
            Variant result = Invoke(channel, stream, "_result", transaction,
                                    Status("NetConnection.Connect.Success", "Connection succeeded", "", ""));
            return protocol->SendMessage(ack) && protocol->SendMessage(bandwidth) && protocol->SendMessage(result);
        }
        if (name == "createStream") {
            uint32_t slot = 0;
            // The slot from CreateStream is returned in _result as a double.
            if (!protocol->CreateStream(slot)) return false;
            Variant number;
            number = static_cast<double>(slot);
            Variant result = Invoke(channel, stream, "_result", transaction, number);
            return protocol->SendMessage(result);
        }
        if (name == "publish") {
            auto recorder = std::make_unique<MediaRecorder>(stream, argument, protocol);
            const std::string unique = recorder->UniqueName();
            // UniqueName is read before ownership moves to the protocol; if the slot cannot be
            // replaced the command fails and no status is sent.
            if (!protocol->ReplaceNeutralStream(stream, std::move(recorder))) return false;
            Variant status = Invoke(channel, stream, "onStatus", 0,
                                    Status("NetStream.Publish.Start", "Stream " + argument + " is now published",
                                           argument, unique));
            return protocol->SendMessage(status);
        }
        if (name == "play") {
            Variant begin;
            begin["header"] = Header(2, RM_USER_CONTROL, 0);
            // A user control message carrying 0 and the stream number goes out before the two
            // statuses.
            begin["ping"]["pingSize"] = static_cast<uint32_t>(2);
            begin["ping"]["value1"] = static_cast<int16_t>(0);
            begin["ping"]["value2"] = static_cast<int32_t>(stream);
            Variant reset = Invoke(3, stream, "onStatus", 0,
                                   Status("NetStream.Play.Reset", "Playing and resetting " + argument, argument, "-"));
            Variant start = Invoke(3, stream, "onStatus", 0,
                                   Status("NetStream.Play.Start", "Start playing stream " + argument, argument, "-"));
            return protocol->SendMessage(begin) && protocol->SendMessage(reset) && protocol->SendMessage(start);
        }
        // || true makes the command succeed even when the reset fails.
        if (name == "closeStream") return protocol->ResetStream(stream, true) || true;
        if (name == "deleteStream") {
            // The stream to close comes from the first argument; without one, the message's own
            // stream id is used.
            const Variant* id = parameters ? parameters->Find(Variant::IndexKey(1)) : nullptr;
            return protocol->CloseStream(id ? static_cast<uint32_t>(id->AsDouble()) : stream) || true;
        }
        return true;
    }

    RTMPProtocolSerializer serializer_;
    std::vector<std::unique_ptr<CVelaRTMPProtocol>> protocols_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    // Only a "--port N" pair is read; without it, or with 0, a negative or a non-numeric value,
    // the host takes any free port.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
    Host host;
    const bool started = port > 0 ? host.Start(port, 0) : host.StartOnAnyPort(0);
    if (!started) {
        std::fprintf(stderr, "cannot listen\n");
        host.ShutDown();
        return 1;
    }
    // The first output line tells the reader which port to connect to.
    Print(FormatText("port %d", host.Port()));
    std::string line;
    // Runs until "quit" or end of input while the server works on its own threads.
    while (std::getline(std::cin, line))
        if (line == "quit") break;
    host.ShutDown();
    return 0;
}
