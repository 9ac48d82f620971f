#pragma once
// Sends to many sockets with one system call. Each send is what send(fd, data, size,
// MSG_NOSIGNAL | MSG_DONTWAIT) does, at once and never blocking; Flush hands back what each
// socket took (or -errno). The kernel's submission ring (io_uring) carries a whole batch;
// without it (an old kernel, a sandbox that refuses it) each send is its own call.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace vela_rtmp {

class SendBatch {
public:
    // useRing false: plain send calls (tests compare both).
    explicit SendBatch(bool useRing = true);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // The bytes must stay as they are until Flush returns.
    void Add(int fd, const uint8_t* data, size_t size);
    size_t Size() const { return sends_.size(); }
    // Sends everything added, in the order added; Results()[i] is the i-th send's result.
    void Flush();
    const std::vector<ssize_t>& Results() const { return results_; }
    bool UsesRing() const { return ring_ >= 0; }

private:
    struct Send {
        int fd;
        const uint8_t* data;
        size_t size;
    };

    bool OpenRing();
    void CloseRing();
    // Submits sends_[first, first + count) and waits for their results; the number the
    // kernel took (the rest was not sent).
    size_t RingFlush(size_t first, size_t count);

    std::vector<Send> sends_;
    std::vector<ssize_t> results_;

    int ring_ = -1;
    unsigned entries_ = 0;
    void* rings_ = nullptr;
    size_t ringsSize_ = 0;
    void* sqes_ = nullptr;
    size_t sqesSize_ = 0;
    unsigned* sqHead_ = nullptr;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    void* cqes_ = nullptr;
};

}  // namespace vela_rtmp
