// The waveform view of the player panel: its zoom and the zoom-changed
// message it sends to the panel.
#include "player/ODJWaveformDisplayComponent.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct Message
{
    void* sender;
    int type;
    bool operator==(const Message& other) const { return sender == other.sender && type == other.type; }
};

struct Recorder : CustomMessageListener
{
    void handleMessage(void* sender, int type, int, int) override { messages.push_back({ sender, type }); }
    std::vector<Message> messages;
};

// A new zoom is kept and reported once; setting the zoom already in force
// changes nothing and reports nothing.
TEST(WaveformDisplay, ZoomChangesAreKeptAndReportedOnce)
{
    ODJWaveformDisplayComponent view;
    Recorder panel;
    view.addListener(&panel);
    EXPECT_EQ(view.getZoom(), 1.0);

    struct Case
    {
        double zoom;
        bool reported;
    };
    const Case cases[] = {
        { 1.0, false }, { 2.0, true }, { 2.0, false }, { 0.5, true }, { 4.0, true }, { 4.0, false }, { 1.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.zoom);
        panel.messages.clear();
        view.setZoom(c.zoom);
        EXPECT_EQ(view.getZoom(), c.zoom);
        const std::vector<Message> expected = c.reported
            ? std::vector<Message> { { &view, ODJWaveformDisplayComponent::zoomChangedMessage } }
            : std::vector<Message> {};
        EXPECT_EQ(panel.messages, expected);
    }
}
} // namespace
