#pragma once
// The system volume node: the sound cards' mixers as part of the karaoke path.
#include <memory>

#include "audio/VelaMediaObject.h"
#include "platform/Mixer.h"

namespace velamedia {

// The system mixer's volumes as a node of the karaoke path: it does nothing on the timer
// thread, but while the path holds it the table reads and sets the sound cards' mixers.
// The mixer functions run on the calling client thread.
class CNodeSysVolumeControl : public CVelaMediaNodeBase {
public:
    // Without a mixer the one velaaudio.ini names is used.
    explicit CNodeSysVolumeControl(void* ownerWindow, std::unique_ptr<tav::Mixer> mixer = nullptr);

    int Open() override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnTimer() override { return 0; }
    TickNeed Need() const override { return TickNeed::kEvent; }

    // Every card with the speakers' mute control, in order: the last one decides *mute.
    void GetSystemMute(bool* mute);
    void SetSystemMute(bool mute);
    // The first card with the volume control of the line: percent, rounded; untouched without one.
    void GetSystemVolume(tav::MixerLine line, int32_t* percent);
    // Every card with the control.
    void SetSystemVolume(tav::MixerLine line, int32_t percent);
    // 0, or -1 when the card lacks the line or the control.
    static int FindMixerControl(tav::MixerControl* control, tav::MixerDevice* device, tav::MixerLine line,
                                tav::MixerControlType type);

    void* OwnerWindow() const { return m_ownerWindow; }

private:
    void* m_ownerWindow;
    std::unique_ptr<tav::Mixer> m_mixer;
};

}  // namespace velamedia
