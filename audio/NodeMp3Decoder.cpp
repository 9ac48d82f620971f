/*
 * Decodes an MP3 file with mpg123 into 44.1 kHz stereo 16-bit blocks handed out by ReadBlock.
 * Start and Stop create and delete the decoder handle. Opening, closing, seeking, tag reads and
 * the position output are posted with PostAndWait and carried out in OnCommand, while Play and
 * Pause only swap the atomic state. The state goes from kClosed to kOpen, then between kPlaying
 * and kPaused; the end of the song or a decode error posts an event and pauses.
 */
#include "audio/NodeMp3Decoder.h"

#include <algorithm>

#include "audio/AudioSettings.h"
#include "audio/VelaSoundDirectStreamingManager.h"
#include "audio/VelaSoundEngine.h"

namespace velamedia {
namespace {

// Carries both out-pointers through the command's single value pointer; it lives on GetTags' stack
// while GetTags waits in PostAndWait.
struct TagRequest {
    mpg123_id3v1** v1;
    mpg123_id3v2** v2;
};

}  // namespace

CNodeMp3Decoder::CNodeMp3Decoder(CVelaSoundEngine* engine) : CVelaMediaNodeBase(engine), m_block(kRingBytes) {
    m_state = kClosed;
}

CNodeMp3Decoder::~CNodeMp3Decoder() { Stop(); }

int CNodeMp3Decoder::Start() {
    // A second Start fails while a handle exists; output is limited to 44.1 kHz stereo signed
    // 16-bit, and the state is reset to kClosed.
    if (m_handle != nullptr) return -1;
    int err = MPG123_OK;
    m_handle = mpg123_new(nullptr, &err);
    if (m_handle == nullptr) return -1;
    mpg123_param(m_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(m_handle);
    mpg123_format(m_handle, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    m_state = kClosed;
    return 0;
}

// Deleting the handle also drops any open stream; the state is left as it is.
int CNodeMp3Decoder::Stop() {
    if (m_handle != nullptr) {
        mpg123_delete(m_handle);
        m_handle = nullptr;
    }
    m_streamOpen = false;
    return 0;
}

int CNodeMp3Decoder::FileOpen() {
    if (State() != kClosed || Engine() == nullptr) return 0;
    Engine()->PostAndWait(MediaCommand::kDecoderControl, this, kOpOpenFile);
    return 0;
}

int CNodeMp3Decoder::FileClose() {
    if (State() == kClosed || Engine() == nullptr) return 0;
    Engine()->PostAndWait(MediaCommand::kDecoderControl, this, kOpCloseFile);
    return 0;
}

int CNodeMp3Decoder::Play() {
    int32_t state = State();
    // The swap fails if the state changed since it was read, so a concurrent Pause or close is not
    // overwritten; Wake makes the engine tick again to pull blocks.
    if ((state == kOpen || state == kPaused) && m_state.compare_exchange_strong(state, kPlaying) && Engine() != nullptr)
        Engine()->Wake();
    return 0;
}

int CNodeMp3Decoder::Pause() {
    int32_t state = kPlaying;
    // Only a playing decoder pauses; any other state is left alone.
    m_state.compare_exchange_strong(state, kPaused);
    return 0;
}

void CNodeMp3Decoder::SetPositionOutput(int32_t* output) {
    if (Engine() == nullptr || Engine()->PostAndWait(MediaCommand::kDecoderControl, this, kOpSetPositionOutput,
                                                     output) < 0) {
        // No timer thread runs the node: nothing can race with a direct store.
        m_positionOutput = output;
    }
}

int CNodeMp3Decoder::Seek(int64_t sample) {
    if (Engine() == nullptr || State() == kClosed) return -1;
    // sample is passed by address and is read by OnCommand while this call waits.
    return Engine()->PostAndWait(MediaCommand::kDecoderControl, this, kOpSeek, &sample);
}

int CNodeMp3Decoder::GetTags(mpg123_id3v1** v1, mpg123_id3v2** v2) {
    if (Engine() == nullptr || State() == kClosed) return 0;
    TagRequest request{v1, v2};
    Engine()->PostAndWait(MediaCommand::kDecoderControl, this, kOpGetTags, &request);
    return 0;
}

void CNodeMp3Decoder::SetFileName(const std::string& name) {
    std::lock_guard lock(m_nameLock);
    m_fileName = name;
}

std::string CNodeMp3Decoder::FileName() const {
    std::lock_guard lock(m_nameLock);
    return m_fileName;
}

int CNodeMp3Decoder::OnCommand(MediaCommand* command) {
    if (command->type != MediaCommand::kDecoderControl) return 0;
    switch (command->argument) {
    case kOpOpenFile:
        if (State() == kClosed && m_handle != nullptr) {
            // The position output reads 0 before the new file's first block.
            WriteOutput(m_positionOutput, 0);
            OpenFile();
            // An unusable file is noticed at the first read.
            m_state = kOpen;
        }
        return 0;
    case kOpCloseFile:
        if (State() != kClosed && m_handle != nullptr) CloseStream();
        // kClosed is set even when there is no handle.
        m_state = kClosed;
        return 0;
    case kOpSetPositionOutput:
        m_positionOutput = static_cast<int32_t*>(command->value);
        return 0;
    case kOpSeek: {
        if (State() == kClosed || !m_streamOpen) return -1;
        auto sample = *static_cast<int64_t*>(command->value);
        // Negative samples clamp to 0; the offset mpg123 reports is converted to milliseconds, so
        // 88200 at 44100 Hz gives 2000 ms.
        off_t at = mpg123_seek(m_handle, static_cast<off_t>(std::max<int64_t>(sample, 0)), SEEK_SET);
        if (at < 0) return -1;
        m_positionSamples = at;
        m_positionMs = static_cast<double>(at) / m_rate * 1000.0;
        return 0;
    }
    case kOpGetTags: {
        if (State() == kClosed || m_handle == nullptr) return 0;
        auto* request = static_cast<TagRequest*>(command->value);
        mpg123_id3v1* v1 = nullptr;
        mpg123_id3v2* v2 = nullptr;
        // With no open stream, both answers are null.
        if (m_streamOpen) mpg123_id3(m_handle, &v1, &v2);
        if (request->v1) *request->v1 = v1;
        if (request->v2) *request->v2 = v2;
        return 0;
    }
    default:
        return 0;
    }
}

void CNodeMp3Decoder::CloseStream() {
    if (m_handle != nullptr) mpg123_close(m_handle);
    m_streamOpen = false;
}

void CNodeMp3Decoder::OpenFile() {
    CloseStream();
    // Length and position are reset first, so a failed open leaves them at 0.
    m_length = 0;
    m_positionMs = 0;
    m_positionSamples = 0;
    std::string name = FileName();
    if (mpg123_open(m_handle, name.c_str()) != MPG123_OK) {
        AudioLog("cannot open \"%s\": %s", name.c_str(), mpg123_strerror(m_handle));
        return;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(m_handle, &rate, &channels, &encoding) != MPG123_OK) {
        AudioLog("no MP3 stream in \"%s\": %s", name.c_str(), mpg123_strerror(m_handle));
        mpg123_close(m_handle);
        return;
    }
    // A stream that is not signed 16-bit or has no valid rate is closed, and m_streamOpen stays
    // false.
    if (encoding != MPG123_ENC_SIGNED_16 || rate <= 0) {
        mpg123_close(m_handle);
        return;
    }
    m_rate = rate;
    m_channels = channels;
    m_encoding = encoding;
    m_streamOpen = true;
    off_t here = mpg123_tell(m_handle);
    // Scanning reads through the file for an exact length, then the seek returns to where decoding
    // stood; m_length is in whole seconds, so 10,000,000 samples at 44100 Hz give 226.
    mpg123_scan(m_handle);
    off_t samples = mpg123_length(m_handle);
    mpg123_seek(m_handle, here < 0 ? 0 : here, SEEK_SET);
    if (samples > 0) m_length = static_cast<int32_t>(samples / rate);
}

void CNodeMp3Decoder::Ended(int32_t eventType) {
    if (Engine() != nullptr) Engine()->PostEvent(new MediaEvent{eventType});
    m_state = kPaused;
    // -2 in the position output marks the end for the client after the event is posted.
    WriteOutput(m_positionOutput, -2);
}

CVelaMediaShareData* CNodeMp3Decoder::ReadBlock(uint32_t requested) {
    m_readShort = false;
    if (m_handle == nullptr || State() != kPlaying) return nullptr;
    // The position is taken before the read, so it marks where the returned block begins.
    off_t samples = mpg123_tell(m_handle);
    if (samples < 0) samples = 0;
    m_positionSamples = samples;
    m_positionMs = static_cast<double>(samples) / m_rate * 1000.0;
    WriteOutput(m_positionOutput, static_cast<int32_t>(m_positionMs.load()));

    // A request for 0 bytes still updates the position and returns an empty block.
    if (requested == 0) {
        m_block.SetLength(0);
        return &m_block;
    }
    size_t done = 0;
    int err = mpg123_read(m_handle, m_block.Data(), std::min(requested, m_block.Capacity()), &done);
    if (err == MPG123_NEW_FORMAT) err = MPG123_OK;
    if (err == MPG123_DONE) {
        m_block.SetLength(static_cast<uint32_t>(done));
        // The last, possibly partial, block is returned along with the end event.
        Ended(MediaEvent::kSongEnded);
        return &m_block;
    }
    if (err != MPG123_OK) {
        m_block.SetLength(0);
        Ended(MediaEvent::kDecodeError);
        return nullptr;
    }
    m_block.SetLength(static_cast<uint32_t>(done));
    // m_readShort marks a block smaller than the most that could have been given.
    m_readShort = done < std::min(requested, m_block.Capacity());
    return &m_block;
}

}  // namespace velamedia
