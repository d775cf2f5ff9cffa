#pragma once
// A waveform view of the player panel: the overview of the whole track or the
// zoomed detail view. It reports mouse actions to the panel through its
// message broadcaster: 0 mouse down, 1 drag and 2 up (with the position under
// the mouse), 3 zoom changed, 4 adjust beat point.
#include "app/CustomMessageBroadcaster.h"

#include <juce_gui_basics/juce_gui_basics.h>

class ODJWaveformDisplayComponent : public juce::Component,
                                    public CustomMessageBroadcaster
{
public:
    enum MessageType
    {
        mouseDownMessage = 0,
        mouseDragMessage = 1,
        mouseUpMessage = 2,
        zoomChangedMessage = 3,
        adjustBeatPointMessage = 4
    };

    ODJWaveformDisplayComponent();
    ~ODJWaveformDisplayComponent() override;

    // Whether "Adjust Beat Point" can act now (enables command 8296).
    virtual bool canAdjustBeatPoint() const;
    // Sends the beat-point adjustment with the play position to the panel.
    void adjustBeatPoint();

    double getZoom() const noexcept { return zoom; }
    void setZoom(double newZoom);

    void paint(juce::Graphics& g) override;

private:
    double zoom = 1.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ODJWaveformDisplayComponent)
};
