/*
 * Builds and changes a karaoke room's node graph and keeps its playlist. OnStart creates the song
 * decoder and its player, the volume node and a stream and player per remote slot, but adds only
 * the song and volume nodes. The microphone, encoder and slots join later through commands posted
 * to the engine, and OnStop removes and deletes everything. Separate mutexes order microphone
 * changes, encoder reads, track changes, playlist access and slot opening. Each slot's own lock
 * keeps feeding and muting from racing a close.
 */
#include "audio/PathMixMicMp3.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "audio/AudioSettings.h"
#include "audio/VelaSoundEngine.h"

namespace velamedia {
namespace {

// A negative index becomes a large unsigned value, so one comparison rejects both ends: -1 becomes
// 4294967295, not below 8.
bool BadSlot(int32_t index) { return static_cast<uint32_t>(index) >= CPathMixMicMp3::kRemoteSlots; }

}  // namespace

CPathMixMicMp3::CPathMixMicMp3(CVelaSoundEngine* engine, CVelaSoundDirectStreamingManager* owner, void* ownerWindow)
    : CVelaMediaPathBase(engine), m_owner(owner), m_ownerWindow(ownerWindow) {}

// Readers go before what they read from: encoder and monitor before the capture, each slot's
// player before its stream, the song player before the decoder.
CPathMixMicMp3::~CPathMixMicMp3() {
    DeleteNode(m_encoder);
    DeleteNode(m_monitor);
    DeleteNode(m_capture);
    for (auto& slot : m_slots) {
        DeleteNode(slot.player);
        DeleteNode(slot.stream);
    }
    DeleteNode(m_songPlayer);
    DeleteNode(m_decoder);
    DeleteNode(m_sysVolume);
}

void CPathMixMicMp3::DeleteNode(CVelaMediaNodeBase* node) {
    if (node == nullptr) return;
    if (std::find(m_nodes.begin(), m_nodes.end(), node) != m_nodes.end()) RemoveNode(node);
    delete node;
}

int CPathMixMicMp3::Post(int32_t type, CVelaMediaNodeBase* node) {
    if (node == nullptr || Engine() == nullptr) return -1;
    // Blocks until the timer thread has handled the command; callers delete a removed node right
    // after this returns.
    return Engine()->PostAndWait(type, this, reinterpret_cast<intptr_t>(node));
}

int CPathMixMicMp3::OnOpen() {
    m_settingsFile = AudioSettingsFile();
    return 0;
}

int CPathMixMicMp3::OnStart() {
    if (m_decoder == nullptr) {
        m_decoder = new CNodeMp3Decoder(Engine());
        m_decoder->Open();
        AddNode(m_decoder);
    }
    if (m_songPlayer == nullptr) {
        m_songPlayer = new CNodeDxPlaySound(m_owner, Engine());
        CNodeMp3Decoder* decoder = m_decoder;
        // The lambda holds the raw decoder pointer, so the player is always deleted before the
        // decoder.
        m_songPlayer->SetSource([decoder](uint32_t n) { return decoder->ReadBlock(n); });
        m_songPlayer->Open();
        AddNode(m_songPlayer);
    }
    {
        std::lock_guard lock(m_playlistLock);
        m_playlist.clear();
    }
    // Slot nodes are made here but stay out of the graph until OpenRemote posts them; every slot
    // starts closed.
    for (auto& slot : m_slots) {
        slot.open = false;
        if (slot.stream == nullptr) slot.stream = new CNodeNetStreaming(Engine());
        if (slot.player == nullptr) {
            slot.player = new CNodeDxPlaySound(m_owner, Engine());
            CNodeNetStreaming* stream = slot.stream;
            slot.player->SetSource([stream](uint32_t n) { return stream->ReadBlock(n); });
        }
    }
    if (m_sysVolume == nullptr) {
        m_sysVolume = new CNodeSysVolumeControl(m_ownerWindow);
        m_sysVolume->Open();
        AddNode(m_sysVolume);
    }
    return 0;
}

int CPathMixMicMp3::OnStop() {
    for (auto& slot : m_slots) {
        // Open slots are in the graph and leave it through RemoveNode; closed ones were never
        // added, so they are only stopped before deletion.
        if (slot.open) {
            RemoveNode(slot.player);
            RemoveNode(slot.stream);
        } else {
            if (slot.player) slot.player->Stop();
            if (slot.stream) slot.stream->Stop();
        }
        slot.open = false;
        delete slot.player;
        delete slot.stream;
        slot.player = nullptr;
        slot.stream = nullptr;
    }
    {
        std::lock_guard lock(m_playlistLock);
        m_playlist.clear();
    }
    // Every node this path made: what is left in the list afterwards is someone else's.
    for (CVelaMediaNodeBase** node : {reinterpret_cast<CVelaMediaNodeBase**>(&m_encoder),
                                      reinterpret_cast<CVelaMediaNodeBase**>(&m_monitor),
                                      reinterpret_cast<CVelaMediaNodeBase**>(&m_capture),
                                      reinterpret_cast<CVelaMediaNodeBase**>(&m_songPlayer),
                                      reinterpret_cast<CVelaMediaNodeBase**>(&m_decoder),
                                      reinterpret_cast<CVelaMediaNodeBase**>(&m_sysVolume)}) {
        DeleteNode(*node);
        *node = nullptr;
    }
    return 0;
}

// ---- microphone and recording ----

int CPathMixMicMp3::StartMicrophone() {
    std::lock_guard lock(m_micLock);
    if (m_capture != nullptr) return -1;
    auto* capture = new CNodeCaptureMic(m_owner, Engine());
    if (m_monitor != nullptr) {
        delete capture;
        return -1;
    }
    auto* monitor = new CNodeDxPlaySound(m_owner, Engine());
    monitor->SetSource([capture](uint32_t n) { return capture->GetView(n); });
    m_capture = capture;
    m_monitor = monitor;
    // The capture enters the graph before the monitor that reads it; StopMicrophone removes them
    // in the reverse order.
    Post(MediaCommand::kAddNode, capture);
    Post(MediaCommand::kAddNode, monitor);
    return 0;
}

int CPathMixMicMp3::StopMicrophone() {
    std::lock_guard lock(m_micLock);
    // Recording stops first, since the encoder reads its voice from the capture deleted below.
    StopRecordingLocked();
    Post(MediaCommand::kRemoveNode, m_monitor);
    Post(MediaCommand::kRemoveNode, m_capture);
    delete m_monitor;
    delete m_capture;
    m_monitor = nullptr;
    m_capture = nullptr;
    return 0;
}

int CPathMixMicMp3::SetMonitor(bool on) {
    std::lock_guard lock(m_micLock);
    // A monitor without a buffer is left as it is, and the call still returns 0.
    if (m_monitor != nullptr && m_monitor->HasBuffer()) m_monitor->Mute(!on);
    return 0;
}

int CPathMixMicMp3::SetMicrophonePass(bool pass) {
    std::lock_guard lock(m_micLock);
    if (m_capture == nullptr) return -1;
    m_capture->SetPass(pass);
    return 0;
}

int CPathMixMicMp3::StartRecording(int32_t source) {
    std::lock_guard lock(m_micLock);
    if (m_capture == nullptr) return -1;
    {
        // A second encoder would keep the first one ticking in the graph.
        std::lock_guard encoderLock(m_encoderLock);
        if (m_encoder != nullptr) return -1;
    }
    CNodeMixMp3Coder* encoder;
    try {
        encoder = new CNodeMixMp3Coder(Engine());
    } catch (const std::exception& e) {
        AudioLog("no encoder: %s", e.what());
        return -1;
    }
    CNodeCaptureMic* capture = m_capture;
    encoder->SetVoiceSource([capture](uint32_t n) { return capture->GetView(n); });
    // Source 0..7 takes music and position from that slot's stream; otherwise the song decoder is
    // used, and without one the encoder gets neither.
    if (!BadSlot(source)) {
        CNodeNetStreaming* stream = m_slots[source].stream;
        encoder->SetMusicSource([stream](uint32_t) { return stream->CurrentBlock(); });
        encoder->SetPositionSource([stream] { return stream->PositionMs(); });
    } else if (m_decoder != nullptr) {
        CNodeMp3Decoder* decoder = m_decoder;
        encoder->SetMusicSource([decoder](uint32_t) { return decoder->CurrentBlock(); });
        encoder->SetPositionSource([decoder] { return decoder->PositionMs(); });
    }
    // Meter outputs are stored even while no encoder exists, so one set earlier reaches this
    // encoder.
    encoder->SetMeterOutputs(m_noteOutput.load(), m_levelOutput.load());
    {
        std::lock_guard encoderLock(m_encoderLock);
        // Published before posting, so ReadPacket can reach the encoder as soon as it is in the
        // graph.
        m_encoder = encoder;
    }
    // The add is posted without waiting; only a failed post undoes the publish and deletes the
    // encoder.
    if (Engine() == nullptr ||
        Engine()->PostNoWait(MediaCommand::kAddNode, this, reinterpret_cast<intptr_t>(encoder)) != 0) {
        std::lock_guard encoderLock(m_encoderLock);
        m_encoder = nullptr;
        delete encoder;  // never reached the graph
        return -1;
    }
    return 0;
}

int CPathMixMicMp3::StopRecording() {
    std::lock_guard lock(m_micLock);
    return StopRecordingLocked();
}

int CPathMixMicMp3::StopRecordingLocked() {
    CNodeMixMp3Coder* encoder;
    {
        // After this no packet read can reach the encoder.
        std::lock_guard encoderLock(m_encoderLock);
        encoder = m_encoder;
        m_encoder = nullptr;
    }
    if (encoder == nullptr) return 0;
    // The remove waits for the timer thread, so the encoder is out of the graph before it is
    // deleted.
    Post(MediaCommand::kRemoveNode, encoder);
    delete encoder;
    return 0;
}

int32_t CPathMixMicMp3::ReadPacket(void* buffer, int32_t capacity) {
    std::lock_guard lock(m_encoderLock);
    // Holding the lock through the read keeps StopRecordingLocked from deleting the encoder
    // mid-read; without an encoder, 0 bytes are read.
    return m_encoder != nullptr ? m_encoder->ReadPacket(buffer, capacity) : 0;
}

bool CPathMixMicMp3::HasEncoder() const {
    std::lock_guard lock(m_encoderLock);
    return m_encoder != nullptr;
}

void CPathMixMicMp3::SetMeterOutputs(float* note, int32_t* level) {
    m_noteOutput = note;
    m_levelOutput = level;
    std::lock_guard lock(m_encoderLock);
    if (m_encoder != nullptr) m_encoder->SetMeterOutputs(note, level);
}

// ---- remote slots ----

int CPathMixMicMp3::OpenRemote(int32_t* index) {
    if (index == nullptr) return -1;
    std::lock_guard lock(m_remoteLock);
    // Takes the lowest closed slot that OnStart filled; with all eight open it returns -1 and
    // leaves *index untouched.
    for (int32_t i = 0; i < kRemoteSlots; ++i) {
        RemoteSlot& slot = m_slots[i];
        if (slot.open || slot.stream == nullptr) continue;
        *index = i;
        Post(MediaCommand::kAddNode, slot.stream);
        Post(MediaCommand::kAddNode, slot.player);
        // The remote singer's music position replaces the song's while the slot is open.
        slot.stream->SetPositionOutput(m_positionOutput.load());
        // open is set last and under the feed lock, so FeedRemote accepts packets only after both
        // nodes are posted.
        std::lock_guard feedLock(slot.feedLock);
        slot.open = true;
        return 0;
    }
    return -1;
}

int CPathMixMicMp3::CloseRemote(int32_t index) {
    if (BadSlot(index)) return -1;
    std::lock_guard lock(m_remoteLock);
    RemoteSlot& slot = m_slots[index];
    if (!slot.open) return 0;
    {
        // Marking the slot closed under the feed lock first means no Feed or Mute runs on it while
        // its nodes leave the graph.
        std::lock_guard feedLock(slot.feedLock);
        slot.open = false;
    }
    Post(MediaCommand::kRemoveNode, slot.player);
    Post(MediaCommand::kRemoveNode, slot.stream);
    // The next singer of this slot starts clean: nothing of this one queued, full volume.
    slot.stream->DropQueued();
    slot.player->Mute(false);
    return 0;
}

int CPathMixMicMp3::FeedRemote(int32_t index, const void* data, int32_t size) {
    if (BadSlot(index) || size < 0 || (data == nullptr && size > 0)) return -1;
    RemoteSlot& slot = m_slots[index];
    // The lock is held across Feed, so CloseRemote waits for a packet in progress.
    std::lock_guard feedLock(slot.feedLock);
    if (!slot.open) return -1;
    return slot.stream->Feed(static_cast<uint32_t>(size), data);
}

int CPathMixMicMp3::MuteRemote(int32_t index, bool mute) {
    if (BadSlot(index)) return -1;
    RemoteSlot& slot = m_slots[index];
    std::lock_guard feedLock(slot.feedLock);
    if (!slot.open) return -1;
    slot.player->Mute(mute);
    return 0;
}

// ---- playlist ----

std::string CPathMixMicMp3::ResolveFileName(const char* name) {
    if (name == nullptr) return {};
    std::string text = name;
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    // Only spaces are trimmed: '  a.mp3 ' becomes 'a.mp3'; a relative name is made absolute
    // against the current directory.
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(text, ec);
    // A missing path, a directory or any filesystem error gives an empty name, which callers treat
    // as failure.
    if (ec || !std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) return {};
    return path.lexically_normal().string();
}

int CPathMixMicMp3::AddToPlaylist(const char* name) {
    // A null name is ignored and counts as success; duplicates may be added.
    if (name == nullptr) return 0;
    std::string full = ResolveFileName(name);
    if (full.empty()) return -1;
    std::lock_guard lock(m_playlistLock);
    m_playlist.push_back(full);
    return 0;
}

int CPathMixMicMp3::RemoveFromPlaylist(const char* name) {
    std::string full = ResolveFileName(name);
    if (full.empty()) return -1;
    std::lock_guard lock(m_playlistLock);
    auto it = std::find(m_playlist.begin(), m_playlist.end(), full);
    // Only the first match goes; a name not in the list still returns 0.
    if (it != m_playlist.end()) m_playlist.erase(it);
    return 0;
}

int CPathMixMicMp3::ClearPlaylist() {
    std::lock_guard lock(m_playlistLock);
    m_playlist.clear();
    return 0;
}

std::string CPathMixMicMp3::PlaylistEntry(int32_t* index) {
    std::lock_guard lock(m_playlistLock);
    const auto count = static_cast<int32_t>(m_playlist.size());
    // Wraps one step and writes the index back: with 3 entries, -1 becomes 2 and 3 becomes 0;
    // index must not be null.
    if (*index < 0) *index = count - 1;
    else if (*index >= count) *index = 0;
    // Checked after wrapping, so on an empty list *index ends as -1 or 0.
    if (count == 0) return {};
    return m_playlist[*index];
}

int CPathMixMicMp3::SelectTrack(int32_t index) {
    std::lock_guard lock(m_trackLock);
    return SelectTrackLocked(index);
}

int CPathMixMicMp3::SelectTrackLocked(int32_t index) {
    std::string entry = PlaylistEntry(&index);
    if (entry.empty()) return -1;
    // m_current changes only when the entry exists, so a failed selection keeps the old track
    // number.
    m_current = index;
    if (m_decoder != nullptr) m_decoder->SetFileName(entry);
    return 0;
}

int CPathMixMicMp3::NextTrack() {
    std::lock_guard lock(m_trackLock);
    if (m_decoder == nullptr) return 0;
    m_decoder->FileClose();
    // SetFileName runs between FileClose and FileOpen; if selection fails, the decoder keeps its
    // old file name and opens the same file again.
    SelectTrackLocked(m_current + 1);
    m_decoder->FileOpen();
    m_decoder->Play();
    return 0;
}

int CPathMixMicMp3::PreviousTrack() {
    std::lock_guard lock(m_trackLock);
    if (m_decoder == nullptr) return 0;
    m_decoder->FileClose();
    SelectTrackLocked(m_current - 1);
    m_decoder->FileOpen();
    m_decoder->Play();
    return 0;
}

int CPathMixMicMp3::SwitchTrackKeepPosition() {
    std::lock_guard lock(m_trackLock);
    if (m_decoder == nullptr) return 0;
    // Taken before the close, as a closed decoder reports 0 here.
    int64_t positionMs = m_decoder->IsClosed() ? 0 : m_decoder->PositionMs();
    // The client's variable is detached while the songs change and the new one seeks, then
    // reattached after Play.
    m_decoder->DetachPositionOutput();
    m_decoder->FileClose();
    SelectTrackLocked(m_current + 1);
    m_decoder->FileOpen();
    // Milliseconds to samples at the new file's rate: 2000 ms at 44100 Hz seeks to sample 88200.
    if (!m_decoder->IsClosed()) m_decoder->Seek(positionMs * m_decoder->Rate() / 1000);
    m_decoder->Play();
    m_decoder->SetPositionOutput(m_positionOutput.load());
    return 0;
}

int CPathMixMicMp3::GetTimes(int32_t* lengthMs, int32_t* positionMs) {
    if (m_decoder == nullptr) return 0;
    int32_t length = 0, position = 0;
    if (!m_decoder->IsClosed()) {
        // The decoder keeps whole seconds, so length moves in 1000 ms steps; a closed decoder
        // reports 0 for both.
        length = m_decoder->LengthSeconds() * 1000;
        position = m_decoder->PositionMs();
    }
    if (lengthMs) *lengthMs = length;
    if (positionMs) *positionMs = position;
    return 0;
}

int CPathMixMicMp3::Seek(uint32_t timeUs) {
    if (m_decoder != nullptr && !m_decoder->IsClosed())
        m_decoder->Seek(static_cast<int64_t>(timeUs) * m_decoder->Rate() / 1000000);
    return 0;
}

void CPathMixMicMp3::SetPositionOutput(int32_t* output) {
    // Remote slots opened later take the stored value in OpenRemote; the decoder gets it now.
    m_positionOutput = output;
    if (m_decoder != nullptr) m_decoder->SetPositionOutput(output);
}

}  // namespace velamedia
