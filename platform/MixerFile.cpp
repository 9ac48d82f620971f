// The file mixer: a stand-in for the sound cards' mixers in tests.
#include <string>

#include "common/Profile.h"
#include "platform/Mixer.h"

namespace tav {
namespace {

// Each device reads and writes keys of its own section, DeviceN, in the INI file on every call, so
// edits to the file show at once.
class FileMixerDevice : public MixerDevice {
public:
    FileMixerDevice(std::string path, int id) : path_(std::move(path)), section_("Device" + std::to_string(id)) {}

    bool FindControl(MixerLine line, MixerControlType type, MixerControl* control) override {
        std::string key = Key(line, type);
        // A control exists only when its value key holds a non-empty string.
        if (key.empty() || control == nullptr || ProfileGetString(section_, key, "", path_).empty()) return false;
        control->line = line;
        control->type = type;
        if (type == MixerControlType::Mute) {
            control->minimum = 0;
            control->maximum = 1;
        } else {
            control->minimum = ProfileGetInt(section_, key + "Min", 0, path_);
            // Missing range keys default to 0 and 65535.
            control->maximum = ProfileGetInt(section_, key + "Max", 65535, path_);
        }
        return true;
    }

    bool GetValue(const MixerControl& control, long* value) override {
        std::string key = Key(control.line, control.type);
        if (key.empty() || value == nullptr || ProfileGetString(section_, key, "", path_).empty()) return false;
        *value = ProfileGetInt(section_, key, 0, path_);
        return true;
    }

    bool SetValue(const MixerControl& control, long value) override {
        std::string key = Key(control.line, control.type);
        // Writing creates the key when absent, so a set can make a control appear to later
        // lookups.
        return !key.empty() && ProfileWriteString(section_, key, std::to_string(value), path_);
    }

private:
    static std::string Key(MixerLine line, MixerControlType type) {
        // Only speakers mute, speakers volume and microphone volume have keys; an empty key means
        // no control.
        if (line == MixerLine::Speakers) return type == MixerControlType::Mute ? "MasterMute" : "Master";
        if (line == MixerLine::Microphone && type == MixerControlType::Volume) return "Capture";
        return {};
    }

    std::string path_;
    std::string section_;
};

class FileMixer : public Mixer {
public:
    explicit FileMixer(std::string path) : path_(std::move(path)) {}
    // Reads the count from the file on each call, so OpenDevice checks ids against the current
    // file.
    int DeviceCount() override { return ProfileGetInt("Mixer", "Devices", 0, path_); }
    std::unique_ptr<MixerDevice> OpenDevice(int id) override {
        if (id < 0 || id >= DeviceCount()) return nullptr;
        return std::make_unique<FileMixerDevice>(path_, id);
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<Mixer> CreateFileMixer(const std::string& path) { return std::make_unique<FileMixer>(path); }

}  // namespace tav
