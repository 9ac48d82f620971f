/*
 * Provides the BladeEnc encoder calls on top of libmp3lame, which is loaded at run time with
 * dlopen rather than linked. LoadBladeEnc resolves the symbols into g_api and only then sets
 * g_loaded. Until that has succeeded, Api returns null and every encoder call fails with an error
 * code. A stream handle is the LAME flags pointer itself, cast to HBE_STREAM. Callers go through
 * beInitStream, any number of beEncodeChunk calls, beDeinitStream to flush the last frames, and
 * beCloseStream to free the handle.
 */
#include "platform/BladeEnc.h"

#include <dlfcn.h>
#include <lame/lame.h>

#include <atomic>
#include <mutex>

namespace tav {
namespace {

// The libmp3lame functions behind the four calls.
struct LameApi {
    decltype(&lame_init) init = nullptr;
    decltype(&lame_set_in_samplerate) setInRate = nullptr;
    decltype(&lame_set_out_samplerate) setOutRate = nullptr;
    decltype(&lame_set_num_channels) setChannels = nullptr;
    decltype(&lame_set_mode) setMode = nullptr;
    decltype(&lame_set_brate) setBitrate = nullptr;
    decltype(&lame_set_VBR) setVbr = nullptr;
    decltype(&lame_set_bWriteVbrTag) setVbrTag = nullptr;
    decltype(&lame_set_copyright) setCopyright = nullptr;
    decltype(&lame_set_original) setOriginal = nullptr;
    decltype(&lame_set_extension) setPrivate = nullptr;
    decltype(&lame_set_error_protection) setCrc = nullptr;
    decltype(&lame_set_disable_reservoir) setNoReservoir = nullptr;
    decltype(&lame_set_strict_ISO) setStrictIso = nullptr;
    decltype(&lame_set_emphasis) setEmphasis = nullptr;
    decltype(&lame_init_params) initParams = nullptr;
    decltype(&lame_get_framesize) frameSize = nullptr;
    decltype(&lame_get_num_channels) channels = nullptr;
    decltype(&lame_encode_buffer_interleaved) encodeInterleaved = nullptr;
    decltype(&lame_encode_buffer) encode = nullptr;
    decltype(&lame_encode_flush) flush = nullptr;
    decltype(&lame_close) close = nullptr;
    // Optional: without it an empty tag frame could end the stream.
    decltype(&lame_set_write_id3tag_automatic) setId3Automatic = nullptr;
};

// Serializes LoadBladeEnc calls, so two loaders cannot both write g_api.
std::mutex g_loadLock;
LameApi g_api;
// Set once, after g_api, under g_loadLock; read without the lock by every encoder call.
std::atomic<bool> g_loaded{false};

// Converts the dlsym result to the exact function pointer type of the field; false when the symbol
// is absent.
template <class F>
bool Bind(void* handle, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    return *out != nullptr;
}

// The && chain stops at the first missing required symbol and leaves the later fields null. The
// optional id3 setter is bound afterwards and its result ignored.
bool BindAll(void* handle, LameApi* api) {
    bool ok = Bind(handle, "lame_init", &api->init) && Bind(handle, "lame_set_in_samplerate", &api->setInRate) &&
              Bind(handle, "lame_set_out_samplerate", &api->setOutRate) &&
              Bind(handle, "lame_set_num_channels", &api->setChannels) && Bind(handle, "lame_set_mode", &api->setMode) &&
              Bind(handle, "lame_set_brate", &api->setBitrate) && Bind(handle, "lame_set_VBR", &api->setVbr) &&
              Bind(handle, "lame_set_bWriteVbrTag", &api->setVbrTag) &&
              Bind(handle, "lame_set_copyright", &api->setCopyright) &&
              Bind(handle, "lame_set_original", &api->setOriginal) &&
              Bind(handle, "lame_set_extension", &api->setPrivate) &&
              Bind(handle, "lame_set_error_protection", &api->setCrc) &&
              Bind(handle, "lame_set_disable_reservoir", &api->setNoReservoir) &&
              Bind(handle, "lame_set_strict_ISO", &api->setStrictIso) &&
              Bind(handle, "lame_set_emphasis", &api->setEmphasis) &&
              Bind(handle, "lame_init_params", &api->initParams) &&
              Bind(handle, "lame_get_framesize", &api->frameSize) &&
              Bind(handle, "lame_get_num_channels", &api->channels) &&
              Bind(handle, "lame_encode_buffer_interleaved", &api->encodeInterleaved) &&
              Bind(handle, "lame_encode_buffer", &api->encode) && Bind(handle, "lame_encode_flush", &api->flush) &&
              Bind(handle, "lame_close", &api->close);
    Bind(handle, "lame_set_write_id3tag_automatic", &api->setId3Automatic);
    return ok;
}

// The acquire load pairs with the release store in LoadBladeEnc, so a caller that sees true also
// sees every pointer in g_api.
const LameApi* Api() { return g_loaded.load(std::memory_order_acquire) ? &g_api : nullptr; }

lame_global_flags* Flags(HBE_STREAM stream) { return reinterpret_cast<lame_global_flags*>(stream); }

// Worst case of lame_encode_buffer for the given frames per channel.
int OutputRoom(uint32_t frames) { return static_cast<int>(frames + frames / 4 + 7200); }

}  // namespace

// Every call opens the library again. The symbols go into a local LameApi first, so a failed bind
// leaves g_api untouched. Once a library is in use, a later successful load closes its own handle
// and still reports true.
bool LoadBladeEnc(std::string* error, const char* library) {
    std::lock_guard lock(g_loadLock);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) *error = kLameLoadError;
        return false;
    }
    LameApi api;
    if (!BindAll(handle, &api)) {
        dlclose(handle);
        if (error) *error = kLameInterfaceError;
        return false;
    }
    // Relaxed is enough here because g_loaded only changes under g_loadLock.
    if (g_loaded.load(std::memory_order_relaxed)) {
        dlclose(handle);  // the one in use stays
    } else {
        g_api = api;
        g_loaded.store(true, std::memory_order_release);  // kept loaded for the rest of the process
    }
    return true;
}

// Rejects the call unless the library is loaded and the config is the LAME variant with a usable
// version, size and input rate. Each BE_CONFIG field is mapped onto the matching LAME setter.
// lame_init_params then checks the whole set, and a rejected set frees the handle before
// returning.
BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* samples, uint32_t* bufferSize, HBE_STREAM* stream) {
    const LameApi* api = Api();
    if (api == nullptr || config == nullptr || stream == nullptr) return BE_ERR_INVALID_FORMAT;
    if (config->dwConfig != BE_CONFIG_LAME) return BE_ERR_INVALID_FORMAT;
    const auto& c = config->format.LHV1;
    if (c.dwStructVersion < 1 || c.dwStructSize < sizeof(BE_CONFIG) || c.dwSampleRate == 0)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    lame_global_flags* gf = api->init();
    if (gf == nullptr) return BE_ERR_NO_MORE_HANDLES;
    // Any mode other than joint stereo, dual channel and mono, stereo included, becomes plain
    // stereo; only mono sets one input channel.
    MPEG_mode mode = STEREO;
    switch (c.nMode) {
    case BE_MP3_MODE_JSTEREO: mode = JOINT_STEREO; break;
    case BE_MP3_MODE_DUALCHANNEL: mode = DUAL_CHANNEL; break;
    case BE_MP3_MODE_MONO: mode = MONO; break;
    default: break;
    }
    api->setInRate(gf, static_cast<int>(c.dwSampleRate));
    api->setChannels(gf, mode == MONO ? 1 : 2);
    // A zero resample rate leaves LAME's own output-rate default in place.
    if (c.dwReSampleRate != 0) api->setOutRate(gf, static_cast<int>(c.dwReSampleRate));
    api->setMode(gf, mode);
    api->setBitrate(gf, static_cast<int>(c.dwBitrate));
    api->setVbr(gf, c.bEnableVBR ? vbr_default : vbr_off);
    api->setVbrTag(gf, c.bWriteVBRHeader ? 1 : 0);
    api->setCopyright(gf, c.bCopyright ? 1 : 0);
    api->setOriginal(gf, c.bOriginal ? 1 : 0);
    api->setPrivate(gf, c.bPrivate ? 1 : 0);
    api->setCrc(gf, c.bCRC ? 1 : 0);
    api->setNoReservoir(gf, c.bNoRes ? 1 : 0);
    api->setStrictIso(gf, c.bStrictIso ? 1 : 0);
    api->setEmphasis(gf, static_cast<int>(c.dwEmphasis));
    if (api->setId3Automatic) api->setId3Automatic(gf, 0);
    if (api->initParams(gf) < 0) {
        api->close(gf);
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    // The reported chunk size counts samples across channels. Stereo at 1152 frames per MPEG frame
    // gives 2304 samples and a buffer size of OutputRoom(2304) = 10080 bytes.
    uint32_t values = static_cast<uint32_t>(api->frameSize(gf) * api->channels(gf));
    if (samples) *samples = values;
    if (bufferSize) *bufferSize = static_cast<uint32_t>(OutputRoom(values));
    *stream = reinterpret_cast<HBE_STREAM>(gf);
    return BE_ERR_SUCCESSFUL;
}

// nSamples counts int16 values across channels, so a stereo stream encodes nSamples / 2 frames and
// drops an odd last value. Mono passes the same buffer as both channels. The output buffer must
// hold OutputRoom bytes for those frames. outputBytes is zeroed before the sample checks, so a
// rejected or empty chunk reports no output.
BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t nSamples, const int16_t* samples, uint8_t* output,
                     uint32_t* outputBytes) {
    const LameApi* api = Api();
    if (api == nullptr || stream == nullptr || output == nullptr || outputBytes == nullptr)
        return BE_ERR_INVALID_HANDLE;
    *outputBytes = 0;
    if (nSamples == 0) return BE_ERR_SUCCESSFUL;
    if (samples == nullptr) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    int channels = api->channels(Flags(stream));
    int written;
    if (channels == 2) {
        uint32_t frames = nSamples / 2;
        // The interleaved encoder takes a non-const pointer, hence the cast.
        written = api->encodeInterleaved(Flags(stream), const_cast<short*>(samples), static_cast<int>(frames), output,
                                         OutputRoom(frames));
    } else {
        written = api->encode(Flags(stream), samples, samples, static_cast<int>(nSamples), output,
                              OutputRoom(nSamples));
    }
    if (written < 0) return BE_ERR_INVALID_FORMAT_PARAMETERS;
    *outputBytes = static_cast<uint32_t>(written);
    return BE_ERR_SUCCESSFUL;
}

// Flushes the frames LAME still holds into output, which is given 7200 bytes of room. The stream
// stays open until beCloseStream. A negative result reports zero bytes and an error.
BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes) {
    const LameApi* api = Api();
    if (api == nullptr || stream == nullptr || output == nullptr || outputBytes == nullptr)
        return BE_ERR_INVALID_HANDLE;
    int written = api->flush(Flags(stream), output, 7200);
    *outputBytes = written > 0 ? static_cast<uint32_t>(written) : 0;
    return written < 0 ? BE_ERR_INVALID_FORMAT_PARAMETERS : BE_ERR_SUCCESSFUL;
}

// Frees the LAME state; the handle must not be used afterwards.
BE_ERR beCloseStream(HBE_STREAM stream) {
    const LameApi* api = Api();
    if (api == nullptr || stream == nullptr) return BE_ERR_INVALID_HANDLE;
    api->close(Flags(stream));
    return BE_ERR_SUCCESSFUL;
}

}  // namespace tav
