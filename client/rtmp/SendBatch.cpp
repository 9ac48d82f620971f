/*
 * Batches non-blocking sends to many sockets into io_uring submissions, with plain send calls as
 * the fallback. Add records the socket, pointer and length. Flush walks the list in chunks no
 * larger than the submission ring and hands each chunk to RingFlush, which fills entries, enters
 * the kernel once and collects one completion per entry the kernel took. When the kernel takes
 * fewer entries than offered, or the ring was never opened, the ring is closed and every remaining
 * send goes through ::send, so results_ ends with one entry per added send, in the order added.
 */
#include "client/rtmp/SendBatch.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vela_rtmp {

namespace {

// Requested submission ring size; the kernel reports the size it actually made in sq_entries, and
// that is what entries_ keeps.
constexpr unsigned kRingEntries = 256;
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// The ring heads and tails are shared with the kernel: acquire loads see the entries it published,
// and release stores publish ours.
unsigned LoadAcquire(unsigned* p) { return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire); }
void StoreRelease(unsigned* p, unsigned v) { std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release); }

// Submits the given number of entries and, with IORING_ENTER_GETEVENTS, waits until at least wait
// completions are ready; returns -1 with errno on failure.
int RingEnter(int ring, unsigned submit, unsigned wait) {
    return static_cast<int>(syscall(__NR_io_uring_enter, ring, submit, wait, IORING_ENTER_GETEVENTS, nullptr, 0));
}

}  // namespace

SendBatch::SendBatch(bool useRing) {
    if (useRing) OpenRing();
}

SendBatch::~SendBatch() { CloseRing(); }

bool SendBatch::OpenRing() {
    io_uring_params params{};
    // Every entry is taken even when one fails; completions are collected only when asked.
    // (A kernel without these flags refuses them: plain sends then.)
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
    const int fd = static_cast<int>(syscall(__NR_io_uring_setup, kRingEntries, &params));
    if (fd < 0) return false;
    // One mapping for both rings keeps the code short; no completion may be dropped.
    if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_NODROP)) {
        close(fd);
        return false;
    }
    ring_ = fd;
    entries_ = params.sq_entries;
    // With a single mapping both rings share one region, so the region must reach the end of
    // whichever lies further: the submission index array or the completion array.
    ringsSize_ = std::max<size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                  params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    rings_ = mmap(nullptr, ringsSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
    sqes_ = mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    // Failed mappings are nulled so CloseRing unmaps only the good one; ring_ is already set, so
    // CloseRing also closes the descriptor.
    if (rings_ == MAP_FAILED || sqes_ == MAP_FAILED) {
        if (rings_ == MAP_FAILED) rings_ = nullptr;
        if (sqes_ == MAP_FAILED) sqes_ = nullptr;
        CloseRing();
        return false;
    }
    auto* base = static_cast<char*>(rings_);
    sqHead_ = reinterpret_cast<unsigned*>(base + params.sq_off.head);
    sqTail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    // The masks are read once because the ring sizes never change after setup.
    sqMask_ = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
    cqes_ = base + params.cq_off.cqes;
    return true;
}

void SendBatch::CloseRing() {
    if (sqes_) munmap(sqes_, sqesSize_);
    if (rings_) munmap(rings_, ringsSize_);
    sqes_ = rings_ = nullptr;
    if (ring_ >= 0) close(ring_);
    ring_ = -1;
}

void SendBatch::Add(int fd, const uint8_t* data, size_t size) { sends_.push_back({fd, data, size}); }

void SendBatch::Flush() {
    results_.assign(sends_.size(), 0);
    size_t done = 0;
    // Chunks never exceed the ring: 600 sends with 256 entries go as 256, 256 and 88.
    while (ring_ >= 0 && done < sends_.size()) {
        const size_t count = std::min<size_t>(sends_.size() - done, entries_);
        const size_t taken = RingFlush(done, count);
        done += taken;
        // A short take ends ring use for the rest of this object's life; the loop stops and the
        // remaining sends start plainly at done.
        if (taken < count) CloseRing();
    }
    for (; done < sends_.size(); ++done) {
        const Send& s = sends_[done];
        const ssize_t n = ::send(s.fd, s.data, s.size, kSendFlags);
        results_[done] = n < 0 ? -errno : n;
    }
    sends_.clear();
}

size_t SendBatch::RingFlush(size_t first, size_t count) {
    auto* sqes = static_cast<io_uring_sqe*>(sqes_);
    const unsigned start = *sqTail_;
    unsigned tail = start;
    for (size_t i = 0; i < count; ++i, ++tail) {
        const Send& s = sends_[first + i];
        const unsigned slot = tail & sqMask_;
        io_uring_sqe& sqe = sqes[slot];
        // Zeroing clears every field that an earlier use of this slot set.
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_SEND;
        sqe.fd = s.fd;
        sqe.addr = reinterpret_cast<uintptr_t>(s.data);
        sqe.len = static_cast<uint32_t>(std::min<size_t>(s.size, UINT32_MAX));
        // MSG_DONTWAIT: a full socket answers -EAGAIN at once instead of a send that waits
        // in the kernel for room.
        sqe.msg_flags = kSendFlags;
        // The index within the chunk; completions are matched back to results_[first + i] by it,
        // whatever order they arrive in.
        sqe.user_data = i;
        sqArray_[slot] = slot;
    }
    StoreRelease(sqTail_, tail);
    // Retries only when the call was interrupted before the kernel took anything; any other
    // failure, or a partial take, falls through to the count below.
    while (RingEnter(ring_, static_cast<unsigned>(count), static_cast<unsigned>(count)) < 0 && errno == EINTR &&
           LoadAcquire(sqHead_) == start) {
    }
    // Entries the kernel did not take are taken back; the caller sends them plainly.
    const size_t taken = LoadAcquire(sqHead_) - start;
    // Rewinding the tail withdraws the untaken entries, so the next chunk starts from a clean
    // ring.
    if (taken < count) StoreRelease(sqTail_, start + static_cast<unsigned>(taken));
    auto* cqes = static_cast<io_uring_cqe*>(cqes_);
    size_t collected = 0;
    while (collected < taken) {
        unsigned head = *cqHead_;
        const unsigned ready = LoadAcquire(cqTail_);
        for (; head != ready; ++head) {
            const io_uring_cqe& cqe = cqes[head & cqMask_];
            if (cqe.user_data < taken) results_[first + cqe.user_data] = cqe.res;
            ++collected;
        }
        // Releasing the head hands the read completion slots back to the kernel before waiting for
        // more.
        StoreRelease(cqHead_, head);
        if (collected < taken) RingEnter(ring_, 0, static_cast<unsigned>(taken - collected));
    }
    return taken;
}

}  // namespace vela_rtmp
