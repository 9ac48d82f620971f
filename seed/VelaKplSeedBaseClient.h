#pragma once
// One connection to the seed server: registration of the seed id, the channel, heartbeats
// and a bounded send queue whose messages go out as numbered data packets.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Event.h"
#include "seed/SeedProtocol.h"

namespace tav {

class CVelaKplSeedBaseClient {
public:
    static constexpr int kPoolItems = 36;
    static constexpr size_t kItemCapacity = 2046;
    static constexpr int kReplyTimeoutMs = 1000;
    static constexpr int kRequestTries = 3;
    // Bounded waits so that a black-holed address or a stalled server cannot hold the
    // caller (the user-interface thread) for minutes.
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kSendTimeoutMs = 5000;
    // The whole good-bye of a stop (time, channel unregister) gets no longer than this.
    static constexpr int kCloseBudgetMs = 5000;

    CVelaKplSeedBaseClient();
    ~CVelaKplSeedBaseClient();
    CVelaKplSeedBaseClient(const CVelaKplSeedBaseClient&) = delete;
    CVelaKplSeedBaseClient& operator=(const CVelaKplSeedBaseClient&) = delete;

    // Connects, starts the receiver and sender threads and registers the seed id.
    bool ConnectAndRegister(const char* ip, int32_t port, const char* id);
    // Registers the channel, then sends time, info and a heartbeat.
    bool RegisterChannel(uint32_t channelId);
    // Time 0 and the channel unregister request, when the channel is registered.
    // When stopping, queued data is given up and the good-bye is bounded in time.
    void UnregisterChannel(bool stopping = false);
    void SendInfo();
    // Queues one message; 0 while not registered, else the length (also when dropped).
    int32_t QueueData(uint32_t messageNumber, const uint8_t* data, uint16_t length, uint8_t stream, uint8_t flag);
    void GetStats(int32_t* acceptedPercent, uint32_t* bytesPerSecond) const;
    // Stops both threads and closes the connection; does nothing when not connected.
    void Disconnect();

    bool Registered() const { return registered_.load(); }
    bool ChannelRegistered() const { return channelRegistered_.load(); }
    bool Connected() const { return connected_.load(); }
    const char* LastError() const { return lastError_.c_str(); }

    // Handlers of the server's frames; -1 when the payload is too short.
    int OnRegisterReply(const uint8_t* payload, size_t n);
    int OnRegisterRefused(const uint8_t* payload, size_t n);
    int OnMessage7(const uint8_t* payload, size_t n);
    int OnMessage9(const uint8_t* payload, size_t n);
    int OnChannelReply(const uint8_t* payload, size_t n);
    int OnChannelClosed(const uint8_t* payload, size_t n);

private:
    struct SendItem {
        std::vector<uint8_t> data;
        uint16_t length = 0;
        uint32_t channelId = 0;
        uint32_t messageNumber = 0;
        uint8_t stream = 0;
        uint8_t flag = 0;
    };
    // What the replies of the current request said.
    enum Reply : int { kNoReply, kAccepted, kRefused, kChannelRegistered, kChannelCleared };

    bool Connect();
    void ReceiverLoop();
    void SenderLoop();
    void Dispatch(uint8_t type, const uint8_t* payload, size_t n);
    void SendItemPackets(const SendItem& item);
    void AddRateSample(uint32_t bytes);
    void RefillPool();

    // Writes one whole frame; frames of all threads go out one at a time.
    bool SendFrame(uint8_t type, const seed::Payload& payload) { return SendFrame(type, payload.data(), payload.size()); }
    bool SendFrame(uint8_t type, const uint8_t* payload, size_t n);
    // Up to three tries, 100 ms apart, only while the send itself fails.
    template <class Build> bool SendNoReply(uint8_t type, Build build);
    // Up to three tries of one request, each waiting up to a second for the reply.
    template <class Build>
    bool Request(uint8_t type, Build build, std::atomic<int>& reply, int success, int abandon);
    bool SendTime(uint32_t timeMs);
    bool SendHeartbeat();
    uint16_t NextSequence() { return sequence_.fetch_add(1); }

    std::atomic<uint32_t> channelId_{0};
    std::atomic<bool> registered_{false};
    std::atomic<bool> channelRegistered_{false};
    std::atomic<bool> connected_{false};  // socket open, receiver and sender running
    std::atomic<uint32_t> bytesSent_{0};
    std::atomic<uint16_t> sequence_{0};
    std::atomic<uint32_t> sourceId_{0};
    std::string idDigestText_;
    std::string seedId_;
    seed::Digest digest_{};
    std::string serverIp_;
    int32_t serverPort_ = 0;
    std::atomic<int> socket_{-1};

    // One frame on the wire at a time; taking the turn is bounded in time.
    std::mutex sendMutex_;
    std::condition_variable sendIdle_;
    bool sending_ = false;  // guarded by sendMutex_
    std::atomic<bool> closing_{false};        // stop begun: queued data is not sent any more
    std::atomic<int64_t> closeDeadline_{0};   // steady ms; 0 = none
    std::thread receiver_;
    std::thread sender_;
    std::atomic<bool> stop_{false};
    int64_t lastHeartbeatMs_ = 0;  // receiver thread only
    std::string lastError_ = "无";

    AutoResetEvent replyEvent_;
    std::atomic<int> registerReply_{kNoReply};
    std::atomic<int> channelReply_{kNoReply};

    uint16_t streamCounters_[16] = {};  // sender thread only while connected

    std::mutex queueLock_;
    std::deque<std::unique_ptr<SendItem>> queue_;
    mutable std::mutex poolLock_;
    std::deque<std::unique_ptr<SendItem>> pool_;

    // Statistics window, updated under poolLock_.
    std::atomic<uint32_t> calls_{0};
    std::atomic<uint32_t> drops_{0};
    int64_t windowStartSec_ = 0;

    AutoResetEvent sendEvent_;
    std::deque<std::pair<int64_t, uint32_t>> rateSamples_;  // (ms, bytes), sender thread only
    std::atomic<uint32_t> rate_{0};
};

}  // namespace tav
