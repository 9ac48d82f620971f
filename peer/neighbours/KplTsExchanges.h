#pragma once
// Short-lived conversations with the tracking server on the engine thread: each opens a
// fresh connection, sends one message, handles at most one reply and releases itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/core/KplPeerObject.h"
#include "peer/core/KplPeerStatusCache.h"
#include "peer/core/KplTrackingSvrAddr.h"
#include "peer/neighbours/KplPeerParts.h"
#include "peer/neighbours/KplTsMsg.h"
#include "net/core/Connection.h"
#include "net/core/Event.h"

namespace KPL_P2P {

// One way of reaching the server in a connect round: the plain connection to its TCP
// address, or a tunnel to its port-443 address through an HTTP proxy.
struct TsConnectElement {
    bool tunnel = false;
    INet_Addr target;
    INet_Addr proxy;
    std::string proxyAuth;
};

// The system proxy as an address; none when there is none or its address is 0.
std::optional<INet_Addr> ReadSystemProxyAddr();

// The elements of one round, in the order they are tried: the tunnels first only when
// the last successful address was the port-443 one.
std::vector<TsConnectElement> TsConnectElements(const CKplTrackingSvrAddr& addr, const CKplPeerGlobalParams& params,
                                                const INet_Addr& lastSuccess,
                                                const std::optional<INet_Addr>& systemProxy);

// The target of the element that last connected, for this library copy.
INet_Addr& TsLastSuccessAddr();

// Base of the objects below: keeps itself alive from its start until it finishes (or
// the engine stops), and drops every dispatcher registration when it finishes.
class CKplTsObject : public CKplPeerObject {
public:
    using CKplPeerObject::CKplPeerObject;
    ~CKplTsObject() override;
    void handle_close() override;

protected:
    void Hold();
    // Unregisters and drops the self reference; the object may be gone afterwards.
    void Finish();

private:
    bool held_ = false;
};

class CKplTrackingSvrConnector : public CKplTsObject {
public:
    using CKplTsObject::CKplTsObject;
    ~CKplTrackingSvrConnector() override;
    // The handler hears one on_conn_cfm (connector null). 0.
    int Connect(CKplTrackingSvrAddr* addr, Object* handler, int maxTries = 3);
    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;

private:
    void StartRound();

    Object* handler_ = nullptr;
    int tries_ = 0;
    int maxTries_ = 3;
    CKplTrackingSvrAddr* addr_ = nullptr;
    Connector* connector_ = nullptr;
    std::vector<TsConnectElement> elements_;
};

class CKplLoginToTsHandler {
public:
    virtual ~CKplLoginToTsHandler() = default;
    virtual void OnLoginResult(bool success) = 0;
};

class CKplLoginToTs : public CKplTsObject {
public:
    CKplLoginToTs(const ParamsRef& params, CKplMemberMaintainer* members, CKplNbrMaintainer* nbrs,
                  CKplLoginToTsHandler* handler, const CachedPeerStatus* cached);
    ~CKplLoginToTs() override;
    int Start(CKplTrackingSvrAddr* addr, const KplUuid& channel);

    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_disconn(Connection* conn, int reason) override;

private:
    void Apply(const TsLoginReply& reply);
    void End(bool result);

    CKplTrackingSvrConnector* connector_ = nullptr;
    CKplTrackingSvrAddr* addr_ = nullptr;
    CKplMemberMaintainer* members_;
    CKplNbrMaintainer* nbrs_;
    CKplLoginToTsHandler* handler_;
    KplUuid channel_;
    std::optional<CachedPeerStatus> cached_;
    Connection* conn_ = nullptr;
    INet_Addr local_;
    bool replied_ = false;
};

class CKplGetPeersFromTs : public CKplTsObject {
public:
    CKplGetPeersFromTs(const ParamsRef& params, CKplMemberMaintainer* members);
    ~CKplGetPeersFromTs() override;
    int Start(CKplTrackingSvrAddr* addr, const KplUuid& channel);

    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;
    int on_disconn(Connection* conn, int reason) override;

private:
    void End();

    CKplTrackingSvrConnector* connector_ = nullptr;
    CKplMemberMaintainer* members_;
    KplUuid channel_;
    Connection* conn_ = nullptr;
};

class CKplSendToTs : public CKplTsObject {
public:
    explicit CKplSendToTs(const ParamsRef& params);
    ~CKplSendToTs() override;
    // sendId -1: no completion event.
    int Send(CKplTrackingSvrAddr* addr, uint8_t type, std::vector<uint8_t> payload, int sendId, int maxTries);

    int on_conn_cfm(Connector* connector, bool ok, Connection* conn) override;
    int on_disconn(Connection* conn, int reason) override;

private:
    CKplTrackingSvrConnector* connector_ = nullptr;
    uint8_t type_ = 0;
    std::vector<uint8_t> payload_;
    int sendId_ = -1;
    Connection* conn_ = nullptr;
};

// Posted when a send-once exchange with a send id saw its connection close normally.
struct EventSendToTsFinished : Event {
    explicit EventSendToTsFinished(int id) : Event(type(), 0), sendId(id) {}
    static const Event_Type& type();
    int sendId;
};

}  // namespace KPL_P2P
