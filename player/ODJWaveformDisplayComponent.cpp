#include "player/ODJWaveformDisplayComponent.h"

ODJWaveformDisplayComponent::ODJWaveformDisplayComponent() = default;
ODJWaveformDisplayComponent::~ODJWaveformDisplayComponent() = default;

// The beat grid of a loaded track comes with the waveform views of the
// preview player; with no track and no grid there is nothing to adjust.
bool ODJWaveformDisplayComponent::canAdjustBeatPoint() const { return false; }

void ODJWaveformDisplayComponent::adjustBeatPoint()
{
    if (! canAdjustBeatPoint())
        return;
    sendMessage(this, adjustBeatPointMessage, 0, 0);
}

void ODJWaveformDisplayComponent::setZoom(double newZoom)
{
    if (zoom == newZoom)
        return;
    zoom = newZoom;
    sendMessage(this, zoomChangedMessage, 0, 0);
}

void ODJWaveformDisplayComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
}
