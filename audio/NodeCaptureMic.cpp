/*
 * Captures input through a ring the owner creates in Open. On each timer tick it releases the
 * region locked at the previous tick, advancing the read position by that region's length, and
 * then locks everything from there up to the device's read cursor for readers to see through
 * m_shareData. Start and Stop switch the device and the pass flag, and with pass off the locked
 * bytes are zeroed in place.
 */
#include "audio/NodeCaptureMic.h"

#include <cstring>

namespace velamedia {

CNodeCaptureMic::CNodeCaptureMic(CVelaSoundDirectStreamingManager* owner, CVelaSoundEngine* engine)
    : CVelaMediaNodeBase(engine), m_owner(owner) {
    m_shareData.SetView(nullptr, 0, nullptr, 0);
}

CNodeCaptureMic::~CNodeCaptureMic() {
    UnlockRegion();
    if (m_buffer) m_buffer->Stop();
}

int CNodeCaptureMic::Open() {
    if (m_buffer) return -1;
    if (m_owner == nullptr) return -1;
    m_buffer = m_owner->CreateCaptureBuffer(kRingBytes);
    if (!m_buffer) return -1;
    m_ringSize = m_buffer->Size();
    m_readPosition = -1;
    return 0;
}

int CNodeCaptureMic::Start() {
    if (!m_buffer) return -1;
    m_buffer->Start();
    m_pass = true;
    return 0;
}

int CNodeCaptureMic::Stop() {
    UnlockRegion();
    m_shareData.SetView(nullptr, 0, nullptr, 0);
    if (m_buffer) m_buffer->Stop();
    m_pass = false;
    return 0;
}

void CNodeCaptureMic::UnlockRegion() {
    if (!m_isLocked) return;
    m_buffer->Unlock(m_locked);
    m_readPosition = (m_readPosition + m_lockedLength) % m_ringSize;
    m_isLocked = false;
}

int CNodeCaptureMic::OnTimer() {
    if (!m_buffer) {
        m_shareData.SetView(nullptr, 0, nullptr, 0);
        return 0;
    }
    UnlockRegion();
    m_readCursor = m_buffer->GetReadCursor();
    // The first tick after Open starts at the cursor itself, so nothing captured earlier is
    // delivered and that tick offers no data.
    if (m_readPosition < 0) m_readPosition = m_readCursor;
    auto position = static_cast<uint32_t>(m_readPosition);
    // Wrapped case: in a ring of 1000 bytes with position 900 and cursor 100, 200 bytes are
    // available.
    uint32_t available = m_readCursor >= position ? m_readCursor - position : m_ringSize + m_readCursor - position;
    if (available > 0 && m_buffer->Lock(position, available, &m_locked)) {
        m_isLocked = true;
        m_lockedLength = m_locked.length1 + m_locked.length2;
        m_shareData.SetView(m_locked.part1, m_locked.length1, m_locked.part2, m_locked.length2);
        if (!m_pass) {
            std::memset(m_locked.part1, 0, m_locked.length1);
            if (m_locked.part2 != nullptr) std::memset(m_locked.part2, 0, m_locked.length2);
        }
    } else {
        m_shareData.SetView(nullptr, 0, nullptr, 0);
    }
    return 0;
}

}  // namespace velamedia
