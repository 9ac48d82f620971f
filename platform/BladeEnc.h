#pragma once
// The BladeEnc encoder interface ("lame_enc.dll") the audio engine is written for, served by
// libmp3lame ("libmp3lame.so.0") loaded at run time. Only the calls the engine makes exist:
// stream initialisation, chunk encoding, stream deinitialisation and close.
//
// The configuration record keeps its packed 331-byte layout; only the LAME form (type 256)
// is understood.
#include <cstdint>
#include <string>

namespace tav {

using BE_ERR = uint32_t;
inline constexpr BE_ERR BE_ERR_SUCCESSFUL = 0x00000000;
inline constexpr BE_ERR BE_ERR_INVALID_FORMAT = 0x00000001;
inline constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 0x00000002;
inline constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 0x00000003;
inline constexpr BE_ERR BE_ERR_INVALID_HANDLE = 0x00000004;

inline constexpr uint32_t BE_CONFIG_LAME = 256;
inline constexpr uint32_t CURRENT_STRUCT_VERSION = 1;

// Modes of the LAME record.
inline constexpr int32_t BE_MP3_MODE_STEREO = 0;
inline constexpr int32_t BE_MP3_MODE_JSTEREO = 1;
inline constexpr int32_t BE_MP3_MODE_DUALCHANNEL = 2;
inline constexpr int32_t BE_MP3_MODE_MONO = 3;

#pragma pack(push, 1)
struct BE_CONFIG {
    uint32_t dwConfig;  // BE_CONFIG_LAME
    union {
        struct {
            uint32_t dwStructVersion;
            uint32_t dwStructSize;
            uint32_t dwSampleRate;    // input rate
            uint32_t dwReSampleRate;  // output rate; 0 = the input rate
            int32_t nMode;
            uint32_t dwBitrate;       // kbit/s
            uint32_t dwMaxBitrate;
            int32_t nPreset;
            uint32_t dwMpegVersion;
            uint32_t dwPsyModel;
            uint32_t dwEmphasis;
            int32_t bPrivate;
            int32_t bCRC;
            int32_t bCopyright;
            int32_t bOriginal;
            int32_t bWriteVBRHeader;
            int32_t bEnableVBR;
            int32_t nVBRQuality;
            uint32_t dwVbrAbr_bps;
            int32_t nVbrMethod;
            int32_t bNoRes;           // bit reservoir disabled
            int32_t bStrictIso;
            uint16_t nQuality;
            uint8_t btReserved[255 - 4 * sizeof(uint32_t) - sizeof(uint16_t)];
        } LHV1;
    } format;
};
#pragma pack(pop)
static_assert(sizeof(BE_CONFIG) == 331, "the BladeEnc record is 331 bytes");

struct BladeEncStream;
using HBE_STREAM = BladeEncStream*;

inline constexpr const char kLameLibrary[] = "libmp3lame.so.0";
// Failure texts of the loader.
inline constexpr const char kLameLoadError[] = "Error loading lame_enc.DLL";
inline constexpr const char kLameInterfaceError[] = "Unable to get LAME interfaces";

// Loads the encoder library once per process; it is never unloaded. Later calls check the
// named library again without replacing the one in use. False with *error set to one of the
// two texts above when the library cannot be loaded or lacks a function.
bool LoadBladeEnc(std::string* error, const char* library = kLameLibrary);

// Each returns BE_ERR_INVALID_HANDLE (or BE_ERR_INVALID_FORMAT) when the library is not loaded.
// *samples: the 16-bit values one frame takes; *bufferSize: output bytes one call can need.
BE_ERR beInitStream(const BE_CONFIG* config, uint32_t* samples, uint32_t* bufferSize, HBE_STREAM* stream);
// nSamples 16-bit values, interleaved for stereo; the output gets whole MP3 frames. The output
// buffer must hold 1.25 x the frames given + 7200 bytes.
BE_ERR beEncodeChunk(HBE_STREAM stream, uint32_t nSamples, const int16_t* samples, uint8_t* output,
                     uint32_t* outputBytes);
// Flushes the frames still buffered (at least 7200 bytes of output room).
BE_ERR beDeinitStream(HBE_STREAM stream, uint8_t* output, uint32_t* outputBytes);
// Frees the encoder.
BE_ERR beCloseStream(HBE_STREAM stream);

}  // namespace tav
