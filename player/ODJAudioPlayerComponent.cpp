#include "player/ODJAudioPlayerComponent.h"

// The playback core (audio device, transport, scratch source), the memo of
// the loaded track, the DJ transport operations and the panel's buttons come
// with the preview player itself. Until then no track is ever loaded, and
// every operation below is the one it performs without a loaded track:
// nothing.

ODJAudioPlayerComponent::ODJAudioPlayerComponent(bool* ok, bool)
{
    if (ok != nullptr)
        *ok = false; // no audio device is opened yet

    overview.addListener(this);
    detailView.addListener(this);
    addAndMakeVisible(detailView);
    addAndMakeVisible(overview);
    setSize(1024, 400);
}

ODJAudioPlayerComponent::~ODJAudioPlayerComponent() = default;

juce::String ODJAudioPlayerComponent::getLoadedTrackPath() const { return {}; }
bool ODJAudioPlayerComponent::isLoaded() const { return false; }
bool ODJAudioPlayerComponent::isPlaying() const { return false; }

// No memo was read, so there is nothing to write.
void ODJAudioPlayerComponent::saveMemo() {}

void ODJAudioPlayerComponent::playPause() {}
void ODJAudioPlayerComponent::cue() {}
void ODJAudioPlayerComponent::setCue() {}
void ODJAudioPlayerComponent::rewind() {}
void ODJAudioPlayerComponent::fastForward() {}
void ODJAudioPlayerComponent::jumpToPreviousTrack() {}
void ODJAudioPlayerComponent::jumpToNextTrack() {}

void ODJAudioPlayerComponent::setLoopIn() {}
void ODJAudioPlayerComponent::setLoopOut() {}
void ODJAudioPlayerComponent::clearLoop() {}
void ODJAudioPlayerComponent::autoLoop() {}
void ODJAudioPlayerComponent::toggleLoop() {}
void ODJAudioPlayerComponent::multiplyLoopLength(double) {}
bool ODJAudioPlayerComponent::isLoopTrimMode() const { return false; }
void ODJAudioPlayerComponent::toggleLoopInTrim() {}
void ODJAudioPlayerComponent::toggleLoopOutTrim() {}
void ODJAudioPlayerComponent::trimLoopBackward() {}
void ODJAudioPlayerComponent::trimLoopForward() {}

void ODJAudioPlayerComponent::hotStart(int) {}
void ODJAudioPlayerComponent::clearHotCue(int) {}

// Without a track the zoom buttons are disabled and the zoom stays.
void ODJAudioPlayerComponent::changeZoom(double) {}
void ODJAudioPlayerComponent::setZoom(double) {}

// The device manager comes with the playback core.
void ODJAudioPlayerComponent::showAudioSettings() {}

// Tap tempo hands its result to the loaded track; with none it is ignored.
void ODJAudioPlayerComponent::tap(std::int64_t) {}

void ODJAudioPlayerComponent::handleMessage(void*, int, int, int) {}

void ODJAudioPlayerComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}

void ODJAudioPlayerComponent::resized()
{
    const int w = getWidth();
    detailView.setBounds(173, 37, w - 354, 133);
    overview.setBounds(173, 171, w - 354, 33);
}
