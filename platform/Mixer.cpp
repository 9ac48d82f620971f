/*
 * Backs the mixer interface with the ALSA simple mixer, one handle per card. AlsaMixer counts the
 * cards and opens "hw:<id>", attaching, registering and loading the simple elements before an
 * AlsaMixerDevice takes ownership of the handle. Each device call looks its element up again by
 * line name. FindControl reports ranges, and GetValue and SetValue map the mute control onto the
 * playback switch with its sense inverted. CreateMixer selects this backend or the file mixer.
 */
#include "platform/Mixer.h"

#include <alsa/asoundlib.h>

#include <string>

namespace tav {
namespace {

class AlsaMixerDevice : public MixerDevice {
public:
    explicit AlsaMixerDevice(snd_mixer_t* mixer) : mixer_(mixer) {}
    // The device owns the mixer handle it was given.
    ~AlsaMixerDevice() override { snd_mixer_close(mixer_); }

    bool FindControl(MixerLine line, MixerControlType type, MixerControl* control) override {
        snd_mixer_elem_t* elem = Element(line);
        if (elem == nullptr || control == nullptr) return false;
        control->line = line;
        control->type = type;
        // Mute exists only for the speakers; a microphone mute is reported as missing.
        if (line == MixerLine::Speakers && type == MixerControlType::Mute) {
            if (!snd_mixer_selem_has_playback_switch(elem)) return false;
            control->minimum = 0;
            control->maximum = 1;
            return true;
        }
        if (type != MixerControlType::Volume) return false;
        long lo = 0, hi = 0;
        if (line == MixerLine::Speakers) {
            if (!snd_mixer_selem_has_playback_volume(elem) || snd_mixer_selem_get_playback_volume_range(elem, &lo, &hi) < 0)
                return false;
        } else {
            if (!snd_mixer_selem_has_capture_volume(elem) || snd_mixer_selem_get_capture_volume_range(elem, &lo, &hi) < 0)
                return false;
        }
        control->minimum = lo;
        control->maximum = hi;
        return true;
    }

    bool GetValue(const MixerControl& control, long* value) override {
        snd_mixer_elem_t* elem = Element(control.line);
        if (elem == nullptr || value == nullptr) return false;
        // Handles pending events first so the value read reflects changes made elsewhere since the
        // last call.
        snd_mixer_handle_events(mixer_);
        const auto channel = SND_MIXER_SCHN_FRONT_LEFT;
        if (control.type == MixerControlType::Mute) {
            int on = 1;
            if (snd_mixer_selem_get_playback_switch(elem, channel, &on) < 0) return false;
            *value = on ? 0 : 1;
            return true;
        }
        if (control.line == MixerLine::Speakers) return snd_mixer_selem_get_playback_volume(elem, channel, value) >= 0;
        return snd_mixer_selem_get_capture_volume(elem, channel, value) >= 0;
    }

    bool SetValue(const MixerControl& control, long value) override {
        snd_mixer_elem_t* elem = Element(control.line);
        if (elem == nullptr) return false;
        // Writes every channel; value 1 (muted) turns the switch off.
        if (control.type == MixerControlType::Mute) return snd_mixer_selem_set_playback_switch_all(elem, value ? 0 : 1) >= 0;
        if (control.line == MixerLine::Speakers) return snd_mixer_selem_set_playback_volume_all(elem, value) >= 0;
        return snd_mixer_selem_set_capture_volume_all(elem, value) >= 0;
    }

private:
    snd_mixer_elem_t* Element(MixerLine line) {
        // Only the speakers and the microphone have element names; every other line finds no
        // element.
        const char* name = line == MixerLine::Speakers ? "Master" : line == MixerLine::Microphone ? "Capture" : nullptr;
        if (name == nullptr) return nullptr;
        snd_mixer_selem_id_t* id;
        snd_mixer_selem_id_alloca(&id);
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, name);
        return snd_mixer_find_selem(mixer_, id);
    }

    snd_mixer_t* mixer_;
};

class AlsaMixer : public Mixer {
public:
    int DeviceCount() override {
        int count = 0;
        // The count is the last card's index plus one, so cards 0 and 2 give 3 and the gap opens
        // as a failing device.
        for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) count = card + 1;
        return count;
    }

    std::unique_ptr<MixerDevice> OpenDevice(int id) override {
        snd_mixer_t* mixer = nullptr;
        if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
        std::string name = "hw:" + std::to_string(id);
        // On any failing step the handle is closed here, since no device takes ownership of it.
        if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
            snd_mixer_load(mixer) < 0) {
            snd_mixer_close(mixer);
            return nullptr;
        }
        return std::make_unique<AlsaMixerDevice>(mixer);
    }
};

}  // namespace

std::unique_ptr<Mixer> CreateAlsaMixer() { return std::make_unique<AlsaMixer>(); }

std::unique_ptr<Mixer> CreateMixer(const std::string& backend, const std::string& file) {
    // Any backend name other than "file", including an empty one, selects ALSA.
    if (backend == "file") return CreateFileMixer(file);
    return CreateAlsaMixer();
}

}  // namespace tav
