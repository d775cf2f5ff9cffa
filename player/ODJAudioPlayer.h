#pragma once
// The preview player: the track's facts and the analysis settings that the
// analysis manager reads through the player panel. The audio device, the
// transport and the scratch source come with the playback core.
#include "player/AudioBasicInfo.h"

#include <juce_core/juce_core.h>

class ODJAudioPlayer : public AudioBasicInfo
{
public:
    ODJAudioPlayer() = default;
    ~ODJAudioPlayer() override = default;

    // Snapping of cue, loop and hot-cue points to the beat grid.
    bool isBeatPointEffective() const noexcept { return beatPointEffective; }
    void setBeatPointEffective(bool on) { beatPointEffective = on; }

    // Whether a detected tempo becomes the track's tempo (tag and database).
    bool isAnalyzeBpm() const noexcept { return analyzeBpm; }
    void setAnalyzeBpm(bool on) { analyzeBpm = on; }

    // The beat-grid mode of the analysis: 0 or 1.
    int getBpmAnalysisType() const noexcept { return bpmAnalysisType; }
    void setBpmAnalysisType(int type) { bpmAnalysisType = type; }

    // The automatic-cue level of the analysis: 0 to 3.
    int getAutoCueType() const noexcept { return autoCueType; }
    void setAutoCueType(int type) { autoCueType = type; }

    // The tempo of the loaded track; 0 with no track.
    float getBpm() const noexcept { return bpm; }

    // The media-player compliance code of an audio file: 0 suitable, -1 not
    // mono or stereo, -2 MP3 not MPEG-1, -3 MP3 not Layer III, -4 sample rate
    // not 44100 Hz, -5 bit rate or bit depth out of range, -6 no reader could
    // open the file, 255 not a supported audio type.
    static int checkMediaPlayerCompliance(const juce::File& file);

private:
    // The settings file keeps these under "ODJAudioPlayer_IsBeatPointEffective",
    // "ODJAudioPlayer_BPMAnalysisType", "ODJAudioPlayer_AutoCueType" and
    // "ODJAudioPlayer_IsAnalyzeBPM". Reading and writing them comes with the
    // playback core and the application's settings store; until then the
    // defaults apply and nothing is written, as without a settings file.
    bool beatPointEffective = true;
    int bpmAnalysisType = 1;
    int autoCueType = 2;
    bool analyzeBpm = true;
    float bpm = 0.0f;
};

// The same as ODJAudioPlayer::checkMediaPlayerCompliance.
int checkAudioFileCompliance(const juce::File& file);
