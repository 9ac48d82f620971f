/*
 * Reads and sets mute and volume on the system's sound cards through a tav::Mixer. Each call walks
 * the devices in id order, opens each one and looks up the wanted control with FindMixerControl.
 * Cards that lack the control are skipped.
 */
#include "audio/NodeSysVolumeControl.h"

#include "audio/AudioSettings.h"

namespace velamedia {

CNodeSysVolumeControl::CNodeSysVolumeControl(void* ownerWindow, std::unique_ptr<tav::Mixer> mixer)
    : m_ownerWindow(ownerWindow), m_mixer(std::move(mixer)) {
    // Without a given mixer, the backend and file come from the mixer configuration in the audio
    // settings file.
    if (!m_mixer) {
        MixerConfig config = ReadMixerConfig(AudioSettingsFile());
        m_mixer = tav::CreateMixer(config.backend, config.file);
    }
}

int CNodeSysVolumeControl::FindMixerControl(tav::MixerControl* control, tav::MixerDevice* device,
                                            tav::MixerLine line, tav::MixerControlType type) {
    if (device == nullptr || control == nullptr) return -1;
    if (!device->FindControl(line, type, control)) return -1;
    // A volume without a range cannot be scaled.
    if (type == tav::MixerControlType::Volume && control->maximum <= control->minimum) return -1;
    return 0;
}

void CNodeSysVolumeControl::GetSystemMute(bool* mute) {
    if (mute == nullptr) return;
    const int count = m_mixer->DeviceCount();
    for (int id = 0; id < count; ++id) {
        auto device = m_mixer->OpenDevice(id);
        tav::MixerControl control;
        long value = 0;
        // *mute is written only when a card reports a value; with no such card it keeps the
        // caller's value.
        if (FindMixerControl(&control, device.get(), tav::MixerLine::Speakers, tav::MixerControlType::Mute) == 0 &&
            device->GetValue(control, &value))
            *mute = value != 0;
    }
}

void CNodeSysVolumeControl::SetSystemMute(bool mute) {
    const int count = m_mixer->DeviceCount();
    for (int id = 0; id < count; ++id) {
        auto device = m_mixer->OpenDevice(id);
        tav::MixerControl control;
        if (FindMixerControl(&control, device.get(), tav::MixerLine::Speakers, tav::MixerControlType::Mute) == 0)
            device->SetValue(control, mute ? 1 : 0);
    }
}

void CNodeSysVolumeControl::GetSystemVolume(tav::MixerLine line, int32_t* percent) {
    if (percent == nullptr) return;
    const int count = m_mixer->DeviceCount();
    for (int id = 0; id < count; ++id) {
        auto device = m_mixer->OpenDevice(id);
        tav::MixerControl control;
        long value = 0;
        if (FindMixerControl(&control, device.get(), line, tav::MixerControlType::Volume) != 0 ||
            !device->GetValue(control, &value))
            continue;
        // Maps the raw value into the control's range and rounds half up: range 0..65535 with
        // 45000 gives 0.6867, 68.67 + 0.5, so 69.
        double share = static_cast<double>(value - control.minimum) / static_cast<double>(control.maximum - control.minimum);
        *percent = static_cast<int32_t>(share * 100 + 0.5);
        return;
    }
}

void CNodeSysVolumeControl::SetSystemVolume(tav::MixerLine line, int32_t percent) {
    const int count = m_mixer->DeviceCount();
    for (int id = 0; id < count; ++id) {
        auto device = m_mixer->OpenDevice(id);
        tav::MixerControl control;
        if (FindMixerControl(&control, device.get(), line, tav::MixerControlType::Volume) != 0) continue;
        // Computed in double and truncated: 50 percent of 0..65535 is 32767.5, set as 32767.
        long value = control.minimum +
                     static_cast<long>(static_cast<double>(control.maximum - control.minimum) * percent / 100);
        device->SetValue(control, value);
    }
}

}  // namespace velamedia
