#pragma once
// The local RTMP server of a room: the transport bound to the RTMP application, the record
// the room owns it by, and the entry functions the room's threads call. Entry functions are
// never called on the server's I/O thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/rtmp/IOCPS.h"
#include "client/rtmp/VelaBaseRtmpClientApp.h"
#include "tav/SeedFunctionTable.h"

namespace vela_rtmp {

class CVelaIOCPS : public IOCPS {
public:
    CVelaIOCPS(const std::string& mediaFolder, void* logWindow);
    ~CVelaIOCPS() override;

    void Log(const std::string& text) override;
    CVelaBaseRtmpClientApp* Application() const { return application_.get(); }

    // Disconnects the client that publishes the stream.
    void CloseNetInStreamConn(const std::string& name);
    // Disconnects the client that plays the stream and waits, at most 2 s, until it is gone.
    void CloseFLVStreamConn(const std::string& name);
    void SetStreamDataSink(const std::string& name, const SeedFunctionTable* sink);
    void PlayFLVStreamTo(const std::string& name, uint32_t positionMs);
    // The frame is copied; the call does not wait.
    void FeedP2PStreamData(const std::string& name, const void* data, uint32_t length, int32_t kind);

protected:
    void OnShutdown() override;
    void OnPollTick() override;
    void OnClientConnected(ClientContext* context) override;
    void OnContextCreated(ClientContext* context) override;
    void OnClientDisconnected(ClientContext* context) override;
    void OnDataReceived(CIOCPBuffer& buffer, uint32_t size, ClientContext* context) override;
    void OnAllClientsDisconnected() override;

private:
    void* logWindow_;
    void* notifyWindow_ = nullptr;
    std::unique_ptr<CVelaBaseRtmpClientApp> application_;
};

}  // namespace vela_rtmp

struct RtmpServerHost {
    uint32_t address = 0;  // 127.0.0.1 (host byte order) once a start was tried
    uint16_t port = 0;     // the port of the last start attempt; the bound port while running
    std::optional<vela_rtmp::CVelaIOCPS> server;
    void* logWindow = nullptr;
    uint32_t state = 0;  // 0 stopped, 2 running
};

bool CreateRtmpServer(RtmpServerHost* host, const std::string& mediaFolder, void* logWindow);
// Mode 0 starts on the first free port of 1935..1944 (127.0.0.1 only), mode 1 stops.
bool ControlRtmpServer(RtmpServerHost* host, int mode);
void CloseNetInStreamConn(RtmpServerHost* host, std::string name);
void CloseFLVStreamConn(RtmpServerHost* host, std::string name);
void PlayFLVStreamTo(RtmpServerHost* host, std::string name, uint32_t positionMs);
void FeedP2PStreamData(RtmpServerHost* host, std::string key, const void* data, uint32_t length, int32_t kind);
void SetStreamDataSink(RtmpServerHost* host, std::string name, const SeedFunctionTable* sink);
// The end of a room: all clients disconnected, stopped, the server destroyed.
void DestroyRtmpServer(RtmpServerHost* host);
