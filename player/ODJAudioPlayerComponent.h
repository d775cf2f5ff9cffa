#pragma once
// The preview player's panel at the top of the main window: at once the
// player and the component that shows it (pane 0 of the main component).
#include "app/CustomMessageListener.h"
#include "player/ODJAudioPlayer.h"
#include "player/ODJWaveformDisplayComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class ODJAudioPlayerComponent : public ODJAudioPlayer,
                                public CustomMessageListener,
                                public juce::Component
{
public:
    // ok receives whether the audio device could be opened; useSettings reads
    // and writes the player's settings. The main component passes null and
    // true.
    explicit ODJAudioPlayerComponent(bool* ok = nullptr, bool useSettings = true);
    ~ODJAudioPlayerComponent() override;

    // The full path of the loaded track, empty when none. Read by the
    // "DB Process" job from its own thread.
    juce::String getLoadedTrackPath() const;
    bool isLoaded() const;
    bool isPlaying() const;

    // Writes the loaded track's memo file when its memo was read.
    void saveMemo();

    // Transport (commands 8239 to 8245).
    void playPause();
    void cue();
    void setCue();
    void rewind();
    void fastForward();
    void jumpToPreviousTrack();
    void jumpToNextTrack();

    // Loop.
    void setLoopIn();
    void setLoopOut();
    void clearLoop();
    void autoLoop();
    void toggleLoop();
    void multiplyLoopLength(double factor);
    bool isLoopTrimMode() const;
    void toggleLoopInTrim();
    void toggleLoopOutTrim();
    void trimLoopBackward();
    void trimLoopForward();

    // Hot cues, index 0 to 7.
    void hotStart(int index);
    void clearHotCue(int index);

    // Zoom of the detail waveform view; the zoom buttons act within 0.4 to 20.
    void changeZoom(double delta);
    void setZoom(double zoom);
    ODJWaveformDisplayComponent* getDetailWaveformDisplay() noexcept { return &detailView; }

    // The audio device selector on the player's device manager (command 8205).
    void showAudioSettings();

    // Tap tempo: time in milliseconds.
    void tap(std::int64_t timeMs);

    void handleMessage(void* sender, int type, int value1, int value2) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    ODJWaveformDisplayComponent overview;
    ODJWaveformDisplayComponent detailView;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ODJAudioPlayerComponent)
};
