/*
 * Declares the RTMP application that CVelaIOCPS drives. The transport asks it for one protocol
 * object per new socket context, marks that protocol closed on disconnect, and deletes closed
 * protocols on each poll tick. ProcessMessage turns each non-media message into a Variant through
 * Decode and hands commands to ProcessInvoke, which reaches the virtual ProcessInvoke* handlers.
 * Replies are built by the static Build* functions and sent with SendRtmpMessage. The room's entry
 * points find protocols and streams here, and the transport runs them on the I/O thread.
 */
#pragma once
// The local RTMP server's application: the connections' protocol objects, the stream
// registry and the shared objects; decodes every message that is not audio or video and
// answers the commands of the room movie. Everything runs on the server's I/O thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/rtmp/RTMPProtocol.h"
#include "client/rtmp/RTMPProtocolSerializer.h"
#include "client/rtmp/SharedObjects.h"
#include "client/rtmp/StreamRegistry.h"
#include "client/rtmp/Variant.h"
#include "tav/SeedFunctionTable.h"

namespace vela_rtmp {

// The transport that owns this application; it is only used through a pointer here, so declaring
// it is enough.
class IOCPS;

class CVelaBaseRtmpClientApp : public CVelaRTMPApplication, public StreamRegistryListener {
public:
    // CVelaIOCPS passes itself and a configuration holding "name" and "mediaFolder", built by
    // Configuration in VelaIOCPS.cpp.
    CVelaBaseRtmpClientApp(IOCPS* server, const Variant& configuration);
    ~CVelaBaseRtmpClientApp() override;

    // Connections.
    CVelaRTMPProtocol* GetNewProtocol();
    // Called on disconnect, before the protocol is detached. The object stays in protocols_ until
    // DeleteClosedProtocols, which the transport calls on each poll tick.
    void MarkProtocolClosed(CVelaRTMPProtocol* protocol);
    // On shutdown the transport calls this and then DeleteProtocols; when the last client goes it
    // calls only this one.
    void ClearProtocols();
    void DeleteProtocols();
    void DeleteClosedProtocols();
    size_t ProtocolCount() const { return protocols_.size(); }

    // Called for each complete message of a connection, with the chunk header that carried it; the
    // message is decoded into a Variant before anything acts on it.
    bool ProcessMessage(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& message) override;
    // Both registry notifications are ignored here; the overrides are empty.
    void OnStreamRegistered(CVelaRTMPStream*) override {}
    void OnStreamUnregistered(CVelaRTMPStream*) override {}

    // Entry points (on the I/O thread).
    CVelaRTMPProtocol* FindPublisherProtocol(const std::string& name);
    CVelaRTMPProtocol* FindFLVPlayerProtocol(const std::string& name);
    // The sink pointer is stored, not owned; the transport waits for this call so that no data
    // reaches an earlier sink afterwards.
    void SetStreamDataSink(const std::string& name, const SeedFunctionTable* sink);
    void PlayFLVStreamTo(const std::string& name, uint32_t positionMs);
    // data is valid only for the call; the transport passes the bytes of a copy that it keeps
    // alive until the posted task has run.
    void FeedP2PStreamData(const std::string& name, const uint8_t* data, uint32_t length, int32_t kind);

    // The file of a played name in the media folder, or "" (prefixes "mp4:"/"mp3:" dropped;
    // ".." and absolute names refused; matched without regard to case).
    std::string GetStreamFilePath(const std::string& name) const;
    const std::string& MediaFolder() const { return mediaFolder_; }
    StreamRegistry& Registry() { return registry_; }
    SOManager& SharedObjectManager() { return sharedObjects_; }

    // Message builders.
    static Variant BuildStreamBegin(uint32_t slot);
    static Variant BuildWindowAckSize();
    static Variant BuildPeerBandwidth();
    static Variant BuildInvoke(uint32_t channel, uint32_t stream, const std::string& name, double transaction,
                               const std::vector<Variant>& parameters);
    static Variant BuildResult(uint32_t channel, uint32_t stream, const Variant& info, double transaction);
    static Variant BuildStatusResult(uint32_t channel, uint32_t stream, double transaction, const std::string& level,
                                     const std::string& code, const std::string& description, double objectEncoding);
    static Variant BuildConnectResult(const Variant& request, const std::string& level, const std::string& code,
                                      const std::string& description);
    static Variant BuildNumberResult(uint32_t channel, double transaction, double value, uint32_t stream);
    static Variant BuildOnStatus(uint32_t channel, uint32_t stream, const Variant& info, double transaction);
    static Variant BuildStatusEvent(uint32_t channel, uint32_t stream, double transaction, const std::string& level,
                                    const std::string& code, const std::string& description,
                                    const std::string& details, const std::string& clientId);
    static Variant BuildPlayReset(uint32_t slot, const std::string& description, const std::string& details,
                                  const std::string& clientId);
    static Variant BuildPlayStart(uint32_t slot, const std::string& description, const std::string& details,
                                  const std::string& clientId);

protected:
    // Command handlers reached from ProcessInvoke; they are virtual so that a derived application
    // can replace one.
    virtual bool ProcessInvokeConnect(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeCreateStream(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokePublish(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokePlay(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeCloseStream(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeReleaseStream(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeDeleteStream(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeOnStatus(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeGeneric(CVelaRTMPProtocol* protocol, Variant& request);
    virtual bool ProcessInvokeResult(CVelaRTMPProtocol* protocol, Variant& response);

    bool SendRtmpMessage(CVelaRTMPProtocol* protocol, Variant& message);
    bool SendPlayResetAndStart(CVelaRTMPOutStream* player);

private:
    bool Decode(const RtmpHeaderRecord& header, CIOCPBuffer& buffer, Variant& message);
    bool ProcessInvoke(CVelaRTMPProtocol* protocol, const RtmpHeaderRecord& header, CIOCPBuffer& buffer);
    void Log(const std::string& text) const;
    void DeleteProtocol(uint32_t id);

    IOCPS* server_;
    std::string name_;
    // Owns every protocol handed out, keyed by id; DeleteProtocol(id) removes one entry and frees
    // its protocol.
    std::map<uint32_t, std::unique_ptr<CVelaRTMPProtocol>> protocols_;
    std::string mediaFolder_;
    Variant configuration_;
    StreamRegistry registry_;
    SOManager sharedObjects_;
    RTMPProtocolSerializer serializer_;
    // Not owned; null until a sink is set.
    const SeedFunctionTable* defaultSink_ = nullptr;
};

}  // namespace vela_rtmp
