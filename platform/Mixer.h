#pragma once
// The system mixer: the speakers' volume and mute and the microphone's recording level of
// every sound card, in card order.
//
// Backends: the ALSA simple mixer of each card ("Master" playback volume and switch for the
// speakers, "Capture" capture volume for the microphone; the switch is on when not muted), and
// a file mixer for tests whose cards and controls are keys of an INI file:
//   [Mixer]   Devices=<n>
//   [Device<i>] Master, MasterMin, MasterMax, MasterMute (0/1), Capture, CaptureMin, CaptureMax
// A card lacks a control whose value key is absent.
#include <memory>
#include <string>

namespace tav {

enum class MixerLine { Speakers = 0, WaveOut = 1, CompactDisc = 2, Microphone = 3 };
enum class MixerControlType { Mute, Volume };

struct MixerControl {
    MixerLine line = MixerLine::Speakers;
    MixerControlType type = MixerControlType::Volume;
    long minimum = 0;
    long maximum = 0;  // a mute control is 0..1, 1 = muted
};

// One opened card.
class MixerDevice {
public:
    virtual ~MixerDevice() = default;
    // False when the card lacks the line or the control.
    virtual bool FindControl(MixerLine line, MixerControlType type, MixerControl* control) = 0;
    // One value for all channels: the first channel is read, every channel is written.
    virtual bool GetValue(const MixerControl& control, long* value) = 0;
    virtual bool SetValue(const MixerControl& control, long value) = 0;
};

class Mixer {
public:
    virtual ~Mixer() = default;
    virtual int DeviceCount() = 0;
    // Null when the card cannot be opened.
    virtual std::unique_ptr<MixerDevice> OpenDevice(int id) = 0;
};

std::unique_ptr<Mixer> CreateAlsaMixer();
std::unique_ptr<Mixer> CreateFileMixer(const std::string& path);
// "file" gives the file mixer on the path; anything else the ALSA mixer.
std::unique_ptr<Mixer> CreateMixer(const std::string& backend, const std::string& file);

}  // namespace tav
