/*
 * Implements the transport side of a room's local RTMP server and the free functions the room
 * calls through RtmpServerHost. Transport callbacks forward to the owned application: each new
 * socket context gets a protocol, a disconnect marks it closed and detaches it, and each poll tick
 * deletes closed protocols. Calls from the room's threads run on the I/O thread. RunOnIoThread is
 * used where the caller may wait, and Post is used for stream data, which is copied first. The
 * host keeps the server in an optional, so creation, start/stop and destruction only touch that
 * optional and the state field.
 */
#include "client/rtmp/VelaIOCPS.h"

#include <netinet/in.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/base/VelaTavBaseLog.h"

namespace vela_rtmp {

namespace {

// The fixed application name and the media folder in which played names are resolved.
Variant Configuration(const std::string& mediaFolder) {
    Variant configuration;
    configuration["name"] = "Rtmp Application";
    configuration["mediaFolder"] = mediaFolder;
    return configuration;
}

}  // namespace

CVelaIOCPS::CVelaIOCPS(const std::string& mediaFolder, void* logWindow)
    : logWindow_(logWindow), application_(std::make_unique<CVelaBaseRtmpClientApp>(this, Configuration(mediaFolder))) {}

// ShutDown runs before application_ is reset, so that OnShutdown still finds the application and
// releases its protocols.
CVelaIOCPS::~CVelaIOCPS() {
    ShutDown();
    application_.reset();
}

void CVelaIOCPS::Log(const std::string& text) {
    // The text is an argument, never a format.
    TavLog("[VelaRtmp]%s", text.c_str());
    (void)logWindow_;
    (void)notifyWindow_;
}

void CVelaIOCPS::OnShutdown() {
    if (!application_) return;
    application_->ClearProtocols();
    application_->DeleteProtocols();
}

void CVelaIOCPS::OnPollTick() {
    if (application_) application_->DeleteClosedProtocols();
}

// The protocol is created as soon as the context exists. It is bound to the context and the
// application only in OnClientConnected.
void CVelaIOCPS::OnContextCreated(ClientContext* context) {
    if (application_) context->protocol = application_->GetNewProtocol();
}

void CVelaIOCPS::OnClientConnected(ClientContext* context) {
    Log("a new client connect RTMP Server!");
    if (context->protocol) context->protocol->Attach(context, application_.get());
}

// The protocol is not deleted here; it stays owned by the application until the next poll tick.
// Clearing context->protocol makes OnDataReceived drop any later data for this context.
void CVelaIOCPS::OnClientDisconnected(ClientContext* context) {
    Log("a client Disconnect RTMP Server!");
    if (context->protocol) {
        if (application_) application_->MarkProtocolClosed(context->protocol);
        context->protocol->Detach();
    }
    context->protocol = nullptr;
}

// Zero-byte reads and contexts whose protocol was cleared on disconnect are dropped. busy is
// raised only for the length of OnData.
void CVelaIOCPS::OnDataReceived(CIOCPBuffer& buffer, uint32_t size, ClientContext* context) {
    CVelaRTMPProtocol* protocol = context->protocol;
    if (size == 0 || !protocol) return;
    ++protocol->busy;
    protocol->OnData(buffer, size);
    --protocol->busy;
}

void CVelaIOCPS::OnAllClientsDisconnected() {
    if (application_) application_->ClearProtocols();
}

void CVelaIOCPS::CloseNetInStreamConn(const std::string& name) {
    TavLogText("CloseNetInStreamConn In");
    // The lambda captures name by reference, so RunOnIoThread must finish it before this function
    // returns.
    RunOnIoThread([&] {
        if (!application_) return;
        CVelaRTMPProtocol* protocol = application_->FindPublisherProtocol(name);
        if (protocol && protocol->Context()) DisconnectClient(protocol->Context());
    });
    TavLogText("CloseNetInStreamConn Out");
}

void CVelaIOCPS::CloseFLVStreamConn(const std::string& name) {
    TavLogText("CloseFLVStreamConn In");
    bool found = false;
    RunOnIoThread([&] {
        if (!application_) return;
        CVelaRTMPProtocol* protocol = application_->FindFLVPlayerProtocol(name);
        found = protocol != nullptr;
        if (protocol && protocol->Context()) DisconnectClient(protocol->Context());
    });
    if (!found) TavLogText("CloseFLVStreamConn,can't find stream");
    // The protocol goes at the next poll tick; this waits on the caller's thread.
    for (int i = 0; i < 20; ++i) {
        // Each check runs on the I/O thread. Twenty checks 100 ms apart bound the wait near 2 s,
        // and a name that was never found ends the loop at the first check.
        bool still = false;
        RunOnIoThread([&] { still = application_ && application_->FindFLVPlayerProtocol(name) != nullptr; });
        if (!still) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    TavLogText("CloseFLVStreamConn Out");
}

void CVelaIOCPS::SetStreamDataSink(const std::string& name, const SeedFunctionTable* sink) {
    // Waits, so that no call reaches an earlier sink after this returns.
    RunOnIoThread([&] {
        if (application_) application_->SetStreamDataSink(name, sink);
    });
}

void CVelaIOCPS::PlayFLVStreamTo(const std::string& name, uint32_t positionMs) {
    RunOnIoThread([&] {
        if (application_) application_->PlayFLVStreamTo(name, positionMs);
    });
}

void CVelaIOCPS::FeedP2PStreamData(const std::string& name, const void* data, uint32_t length, int32_t kind) {
    if (!data || !application_) return;
    // The frame is copied into a shared vector and the lambda captures name, frame and kind by
    // value, because Post returns before the task runs. A length of 0 yields an empty frame.
    auto frame = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                        static_cast<const uint8_t*>(data) + length);
    Post([this, name, frame, kind] {
        if (application_)
            application_->FeedP2PStreamData(name, frame->data(), static_cast<uint32_t>(frame->size()), kind);
    });
}

}  // namespace vela_rtmp

// Any earlier server is destroyed before the new one is built. The host starts at state 0, with no
// listener started.
bool CreateRtmpServer(RtmpServerHost* host, const std::string& mediaFolder, void* logWindow) {
    if (!host) return false;
    host->server.reset();
    host->server.emplace(mediaFolder, logWindow);
    host->logWindow = logWindow;
    host->state = 0;
    return true;
}

// Mode 1 sets state 0 and shuts down. With the server stopped, mode 0 tries the loopback ports in
// order. For example, if 1935 and 1936 fail and 1937 binds, the result is state 2, port 1937 and
// true. If all ten fail, it returns false with port 1944 and state 0.
bool ControlRtmpServer(RtmpServerHost* host, int mode) {
    if (!host || !host->server) return false;
    if (mode == 1) {
        host->state = 0;
        host->server->ShutDown();
        return true;
    }
    if (mode != 0) return false;
    host->port = 0;
    // After each failed Start the server is shut down, so the next port is tried from a stopped
    // server.
    for (uint16_t port = 1935; port <= 1944; ++port) {
        if (host->state == 0) {
            host->address = INADDR_LOOPBACK;
            host->port = port;
            if (host->server->Start(port, INADDR_LOOPBACK)) {
                host->state = 2;
                host->port = port;
                return true;
            }
            host->state = 0;
        }
        host->state = 0;
        host->server->ShutDown();
    }
    return false;
}

// Each wrapper does nothing for a null host or for a host without a server.
void CloseNetInStreamConn(RtmpServerHost* host, std::string name) {
    if (host && host->server) host->server->CloseNetInStreamConn(name);
}

void CloseFLVStreamConn(RtmpServerHost* host, std::string name) {
    if (host && host->server) host->server->CloseFLVStreamConn(name);
}

void PlayFLVStreamTo(RtmpServerHost* host, std::string name, uint32_t positionMs) {
    if (host && host->server) host->server->PlayFLVStreamTo(name, positionMs);
}

void FeedP2PStreamData(RtmpServerHost* host, std::string key, const void* data, uint32_t length, int32_t kind) {
    if (host && host->server) host->server->FeedP2PStreamData(key, data, length, kind);
}

void SetStreamDataSink(RtmpServerHost* host, std::string name, const SeedFunctionTable* sink) {
    if (host && host->server) host->server->SetStreamDataSink(name, sink);
}

// Clients are disconnected before ShutDown. Resetting the optional then runs ~CVelaIOCPS, which
// shuts down again and frees the application.
void DestroyRtmpServer(RtmpServerHost* host) {
    if (!host || !host->server) return;
    host->server->DisconnectAll();
    host->state = 0;
    host->server->ShutDown();
    host->server.reset();
}
