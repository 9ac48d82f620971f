/*
 * Turns one remote singer's packets into PCM. Client threads copy each packet into a record and
 * queue it with Feed. The timer thread's ReadBlock hands queued packets to a libmpg123 feed
 * decoder only when it asks for more. Records move between the queue and a free list, each behind
 * its own mutex, so steady feeding reuses memory.
 */
#include "audio/NodeNetStreaming.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/AudioSettings.h"
#include "audio/VelaSoundDirectStreamingManager.h"
#include "audio/VelaSoundEngine.h"

namespace velamedia {

CNodeNetStreaming::CNodeNetStreaming(CVelaSoundEngine* engine) : CVelaMediaNodeBase(engine) {}

CNodeNetStreaming::~CNodeNetStreaming() {
    DeleteDecoder();
    for (auto* record : m_queue) delete record;
    for (auto* record : m_free) delete record;
}

int CNodeNetStreaming::Open() {
    m_block.Reserve(kRingBytes);
    std::lock_guard lock(m_freeLock);
    // Eight records are ready before the first packet; TakeFreeRecord allocates more once they are
    // used up.
    for (int i = 0; i < 8; ++i) m_free.push_back(new CVelaMediaShareData(0));
    return 0;
}

int CNodeNetStreaming::Start() {
    if (m_handle != nullptr) return 0;
    return CreateDecoder() ? 0 : -1;
}

int CNodeNetStreaming::Stop() {
    DeleteDecoder();
    m_block.SetLength(0);  // an encoder reading this slot must not take the last block again
    return 0;
}

bool CNodeNetStreaming::CreateDecoder() {
    int err = MPG123_OK;
    m_handle = mpg123_new(nullptr, &err);
    if (m_handle == nullptr) return false;
    mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clearing every format and then allowing only 44100 Hz stereo signed 16-bit makes libmpg123
    // convert any stream to that one output format.
    mpg123_format_none(m_handle);
    mpg123_format(m_handle, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    long rate;
    int channels, encoding;
    if (mpg123_open_feed(m_handle) != MPG123_OK) {
        DeleteDecoder();
        return false;
    }
    err = mpg123_getformat(m_handle, &rate, &channels, &encoding);
    // Before any packet is fed the format is unknown, so MPG123_NEED_MORE counts as success here.
    if (err != MPG123_OK && err != MPG123_NEED_MORE) {
        DeleteDecoder();
        return false;
    }
    return true;
}

void CNodeNetStreaming::DeleteDecoder() {
    if (m_handle == nullptr) return;
    mpg123_close(m_handle);
    mpg123_delete(m_handle);
    m_handle = nullptr;
}

void CNodeNetStreaming::ResetDecoder() {
    DeleteDecoder();
    CreateDecoder();
}

CVelaMediaShareData* CNodeNetStreaming::TakeFreeRecord() {
    {
        std::lock_guard lock(m_freeLock);
        if (!m_free.empty()) {
            auto* record = m_free.back();
            m_free.pop_back();
            return record;
        }
    }
    // Free list empty: nothrow turns an allocation failure into null, which Feed reports as -1.
    return new (std::nothrow) CVelaMediaShareData();
}

void CNodeNetStreaming::ReturnRecord(CVelaMediaShareData* record) {
    std::lock_guard lock(m_freeLock);
    m_free.push_back(record);
}

int CNodeNetStreaming::Feed(uint32_t size, const void* data) {
    if (data == nullptr && size > 0) return -1;
    CVelaMediaShareData* record = TakeFreeRecord();
    if (record == nullptr) return -1;
    try {
        // Reserve may throw; the record then goes back to the free list instead of leaking.
        record->Reserve(size);
    } catch (const std::bad_alloc&) {
        ReturnRecord(record);
        return -1;
    }
    if (size > 0) std::memcpy(record->Data(), data, size);
    record->SetLength(size);
    CVelaMediaShareData* dropped = nullptr;
    {
        std::lock_guard lock(m_queueLock);
        m_queue.push_back(record);
        // The newest packet always gets in: with 40 queued, the 41st pushes out the oldest, which
        // is counted and recycled outside the queue lock.
        if (m_queue.size() > kMaxQueuedPackets) {
            dropped = m_queue.front();
            m_queue.pop_front();
        }
    }
    if (dropped != nullptr) {
        m_dropped.fetch_add(1);
        ReturnRecord(dropped);
    }
    if (Engine() != nullptr) Engine()->Wake();
    return 0;
}

size_t CNodeNetStreaming::QueuedPackets() const {
    std::lock_guard lock(m_queueLock);
    return m_queue.size();
}

void CNodeNetStreaming::DropQueued() {
    std::deque<CVelaMediaShareData*> dropped;
    {
        std::lock_guard lock(m_queueLock);
        dropped.swap(m_queue);
    }
    for (auto* record : dropped) ReturnRecord(record);
}

int32_t CNodeNetStreaming::PositionMs() const {
    int32_t* output = m_positionOutput;
    if (output == nullptr) return 0;
    // The client owns this variable and Decode writes it on the timer thread, so it is read
    // through atomic_ref.
    int32_t value = std::atomic_ref<int32_t>(*output).load(std::memory_order_relaxed);
    return value < 0 ? 0 : value;
}

CVelaMediaShareData* CNodeNetStreaming::ReadBlock(uint32_t requested) {
    m_block.SetLength(0);
    // Capped at kRingBytes, the size Open reserved for m_block, which mpg123_read writes into.
    uint32_t n = std::min(requested, kRingBytes);
    m_readShort = false;
    if (m_handle == nullptr || n == 0) return &m_block;
    CVelaMediaShareData* block = Decode(n);
    // A short read makes Need ask for another tick while packets remain queued.
    m_readShort = block->Length() < n;
    return block;
}

CVelaMediaShareData* CNodeNetStreaming::Decode(uint32_t n) {
    bool newFormat = false;
    for (;;) {
        size_t done = 0;
        int err = mpg123_read(m_handle, m_block.Data(), n, &done);
        // A format change with no data is read again once; the flag resets after each fed packet,
        // so a later packet may announce a format too.
        if (err == MPG123_NEW_FORMAT && !newFormat && done == 0) {
            newFormat = true;
            continue;
        }
        if (err == MPG123_OK || err == MPG123_NEW_FORMAT) {
            m_block.SetLength(static_cast<uint32_t>(done));
            return &m_block;
        }
        // The decoder ran dry: return what it produced, else feed it exactly one queued packet and
        // read again.
        if (err == MPG123_NEED_MORE) {
            if (done > 0) {
                m_block.SetLength(static_cast<uint32_t>(done));
                return &m_block;
            }
            CVelaMediaShareData* packet = nullptr;
            {
                std::lock_guard lock(m_queueLock);
                if (!m_queue.empty()) {
                    packet = m_queue.front();
                    m_queue.pop_front();
                }
            }
            // Empty queue: m_block still has length 0 from ReadBlock, so the player gets an empty
            // block.
            if (packet == nullptr) return &m_block;
            // Bytes 4..7 are copied as a host int32 to the position output; a packet under 8 bytes
            // feeds nothing and is only recycled.
            if (packet->Length() >= kHeaderSize) {
                int32_t position;
                std::memcpy(&position, packet->Data() + 4, 4);
                WriteOutput(m_positionOutput, position);
            }
            if (packet->Length() > kHeaderSize) {
                mpg123_feed(m_handle, packet->Data() + kHeaderSize, packet->Length() - kHeaderSize);
            }
            ReturnRecord(packet);
            newFormat = false;
            continue;
        }
        // A corrupt stream: start over with a new decoder, losing what it had buffered.
        AudioLog("remote stream decode error: %s", mpg123_strerror(m_handle));
        ResetDecoder();
        return &m_block;
    }
}

}  // namespace velamedia
