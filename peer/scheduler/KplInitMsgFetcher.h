#pragma once
// The channel's init messages: numbered pieces 0..total-1 under a 16-bit version. The
// fetcher asks random neighbours for the pieces of the newest version it heard of, answers
// neighbours' requests from the pieces it holds, and hands a complete set to the event
// handler (a reset when a newer version begins, then every piece in order). Engine thread.
//
// Messages (little-endian):
//   MSG_REQ_INIT_MSG ('x', 120), 9 bytes:  0 u8 check byte  1 4 bytes 0
//                                          5 u16 version asked for  7 u16 seq asked for
//   MSG_APPEND_INIT_MSG ('w', 119), 11 + n: 0 u8 check byte  1 4 bytes 0  5 u16 version
//                                          7 u16 seq  9 u16 total  11 n bytes the piece
//   (0xFFFF in version, seq and total: the sender has nothing to give)
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "peer/core/KplPeerObject.h"

class Data_Block;

namespace KPL_P2P {

class CKplPeerEventHandler;
class CKplStrmNbrs;
class CKplStrmNbr;

constexpr uint8_t MSG_APPEND_INIT_MSG = 119;
constexpr uint8_t MSG_REQ_INIT_MSG = 120;
constexpr int kReqInitMsgLength = 9;
constexpr int kAppendInitMsgHeaderLength = 11;
constexpr uint16_t kInitMsgNone = 0xFFFF;
// The answer buffer; a longer piece gets a buffer of its own size.
constexpr int kInitMsgAnswerBuffer = 1400;
// Pieces one version may have: more would let a neighbour pin memory for 65535 of them.
constexpr int kInitMsgMaxPieces = 1024;

enum class InitMsgResult { Ok, TooShort, CheckByteError };

struct ReqInitMsg {
    uint16_t version = 0;
    uint16_t seq = 0;
};

struct AppendInitMsg {
    uint16_t version = 0;
    uint16_t seq = 0;
    uint16_t total = 0;
    const uint8_t* piece = nullptr;  // inside the body read
    int pieceLength = 0;
};

InitMsgResult ReadReqInitMsg(const Data_Block* body, ReqInitMsg* out);
InitMsgResult ReadAppendInitMsg(const Data_Block* body, AppendInitMsg* out);
// The bodies with their check bytes; one reference for the caller.
Data_Block* BuildReqInitMsg(uint16_t version, uint16_t seq);
Data_Block* BuildAppendInitMsg(uint16_t version, uint16_t seq, uint16_t total, const uint8_t* piece, int length);

class CKplInitMsgFetcher : public CKplPeerObject {
public:
    static constexpr int32_t kRequestTimerId = 1991;

    explicit CKplInitMsgFetcher(const std::shared_ptr<CKplPeerGlobalParams>& params);
    ~CKplInitMsgFetcher() override;

    int Start(CKplPeerEventHandler* handler, CKplStrmNbrs* nbrs);
    void Stop();

    int on_timer(Timer* timer, const Time_Value& now, Event_Arg arg) override;
    int on_recv_msg(Connection* conn, Data_Block* block, uint8_t type) override;

    // Asks one random neighbour that has a connection for that piece.
    void SendRequest(uint16_t version, uint16_t seq);

    // 0..32767; tests replace it.
    void SetRandom(std::function<int()> random) { random_ = std::move(random); }
    std::optional<uint16_t> GetVersion() const { return version_; }
    uint16_t GetTotal() const { return total_; }
    uint16_t GetReceived() const { return received_; }
    bool TimerScheduled() const { return timer_ != -1; }

private:
    void OnRequest(Connection* conn, Data_Block* block, uint32_t nbrId);
    void OnAppend(Data_Block* block, uint32_t nbrId);
    // Sends the request on the neighbour's connection; false when it has none.
    bool Ask(CKplStrmNbr* nbr, uint16_t version, uint16_t seq);
    void Announce();
    void Schedule();
    void DropPieces();
    void Unregister();

    CKplPeerEventHandler* handler_ = nullptr;
    CKplStrmNbrs* nbrs_ = nullptr;
    std::function<int()> random_;
    int32_t timer_ = -1;
    std::optional<uint16_t> version_;  // none until the first version is taken
    // A version a neighbour asked for that is newer than ours: it exists somewhere.
    std::optional<uint16_t> heardVersion_;
    uint16_t total_ = kInitMsgNone;  // of the current version; unknown until its first piece
    uint16_t received_ = 0;
    std::vector<Data_Block*> pieces_;  // one reference each, or null
    bool stopped_ = false;
};

}  // namespace KPL_P2P
