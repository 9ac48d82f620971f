#include "audio/NodeDxPlaySound.h"

#include <algorithm>
#include <cstring>

namespace velamedia {
namespace {

// The span the device may be taking right now: strictly after play and before write.
bool InFlight(uint32_t position, uint32_t play, uint32_t write) {
    if (play < write) return play < position && position < write;
    return position < write || position > play;
}

}  // namespace

CNodeDxPlaySound::CNodeDxPlaySound(CVelaSoundDirectStreamingManager* owner, CVelaSoundEngine* engine)
    : CVelaMediaNodeBase(engine), m_owner(owner) {
    if (m_owner != nullptr) m_ringSize = m_owner->CreatePlaybackBuffer(&m_buffer);
}

CNodeDxPlaySound::~CNodeDxPlaySound() {
    if (m_buffer) m_buffer->Stop();
}

int CNodeDxPlaySound::Open() {
    if (m_buffer) m_buffer->SetVolume(m_volume);
    m_nextWrite = -1;
    m_silenceAhead = false;
    m_need = TickNeed::kTick;
    return 0;
}

int CNodeDxPlaySound::Start() {
    if (m_buffer) m_buffer->Play();
    return 0;
}

int CNodeDxPlaySound::Stop() {
    if (m_buffer) m_buffer->Stop();
    return 0;
}

void CNodeDxPlaySound::SetVolume(int percent) {
    m_volume = static_cast<int32_t>(-10000.0 - static_cast<int64_t>(percent / 100.0 * -10000.0));
    if (m_buffer) m_buffer->SetVolume(m_volume);
}

int CNodeDxPlaySound::GetVolume() const {
    return static_cast<int>((m_volume.load() + 10000) / 10000.0 * 100);
}

void CNodeDxPlaySound::Mute(bool mute) {
    if (!m_buffer) return;
    if (mute) {
        if (!m_muted.exchange(true)) m_volume = m_buffer->GetVolume();
        m_buffer->SetVolume(tav::kVolumeMin);
    } else {
        m_muted = false;
        m_buffer->SetVolume(m_volume);
    }
}

int CNodeDxPlaySound::OnTimer() {
    if (!m_buffer || m_ringSize == 0) {
        m_need = TickNeed::kEvent;
        return 0;
    }
    const uint32_t lastPlay = m_playCursor;
    const bool seen = m_nextWrite >= 0;
    uint64_t taken = 0;
    m_buffer->GetCursors(&m_playCursor, &m_writeCursor, &taken);
    if (!seen) m_nextWrite = m_writeCursor;
    auto next = static_cast<uint32_t>(m_nextWrite);
    if (seen && m_need == TickNeed::kEvent) {
        // The engine slept through the quanta the device moved since the last tick: a starving
        // player's write position follows the cursors as if every tick had seen them.
        uint32_t play = lastPlay;
        for (uint64_t quanta = (taken - m_taken) / tav::kAudioQuantumBytes; quanta > 1; --quanta) {
            play = (play + tav::kAudioQuantumBytes) % m_ringSize;
            const uint32_t write = (play + tav::kAudioQuantumBytes) % m_ringSize;
            if (InFlight(next, play, write)) next = write;
        }
    }
    m_taken = taken;
    if (InFlight(next, m_playCursor, m_writeCursor)) next = m_writeCursor;
    m_free = m_playCursor >= next ? m_playCursor - next : m_ringSize + m_playCursor - next;
    m_nextWrite = next;

    m_need = TickNeed::kTick;
    m_view = m_source ? m_source(m_free) : nullptr;
    uint32_t have = m_view != nullptr ? m_view->Size() : 0;
    if (have > 0) {
        uint32_t bytes = std::min(m_free, have);
        bytes -= bytes % tav::kAudioBlockAlign;
        if (bytes == 0 || !m_buffer->Lock(next, bytes, &m_locked)) return 0;
        uint32_t copied = m_view->Read(m_locked.length1, 0, m_locked.part1);
        if (m_locked.part2 != nullptr) copied += m_view->Read(m_locked.length2, copied, m_locked.part2);
        m_nextWrite = (next + copied) % m_ringSize;
        m_buffer->Unlock(m_locked);
        // A full ring waits for the device; the rest of a source's data is the source's to tell.
        if (copied == m_free) {
            m_need = TickNeed::kDevice;
        } else if (m_silenceAhead) {
            m_need = TickNeed::kEvent;
        }
    } else if (m_free == 0) {
        m_need = TickNeed::kDevice;
    } else if (!m_silenceAhead) {
        // Nothing to play: silence ahead, written over when data comes. The ring leaves
        // silence behind what it plays, so once written it stands from the next write
        // position to the play cursor until the node is opened again.
        if (!m_buffer->Lock(next, m_free, &m_locked)) return 0;
        std::memset(m_locked.part1, 0, m_locked.length1);
        if (m_locked.part2 != nullptr) std::memset(m_locked.part2, 0, m_locked.length2);
        m_buffer->Unlock(m_locked);
        m_silenceAhead = true;
        m_need = TickNeed::kEvent;
    } else {
        m_need = TickNeed::kEvent;
    }
    return 0;
}

}  // namespace velamedia
