// The linked-player strip at the bottom of the main window and the panel of
// one player, over a player view that the test controls.
#include "link/PlayerGroupComponent.h"

#include <gtest/gtest.h>

namespace
{
class FakePlayer : public IQZPlayer
{
public:
    bool isLinked() override { return true; }
    std::uint16_t getPlayerId() override { return id; }
    int getChangeFlags() override { return flags; }
    int getPlayState() override { return 0; }
    juce::String getTitle() override { return title; }
    int getSource() override { return 0; }
    juce::String getVolumeName() override { return "USB"; }
    juce::String getName() override { return "P" + juce::String(id); }
    juce::String getMountPath() override { return {}; }
    bool loadTrackFile(const juce::String&) override { return false; }
    bool loadTrack(const TrackTagInfo&) override { return false; }
    bool disconnect() override { return false; }

    std::uint16_t id = 2;
    int flags = 0;
    juce::String title;
};

const juce::Label* titleLabelOf(const juce::Component& panel)
{
    for (auto* child : panel.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

TEST(PlayerPanel, ShowsThePlayersTitleAndTakesItsChanges)
{
    FakePlayer player;
    player.title = "First Track";
    PlayerComponent panel(player);
    EXPECT_EQ(&panel.getPlayer(), &player);
    EXPECT_EQ(panel.getWidth(), 244);
    EXPECT_EQ(panel.getHeight(), 48);

    auto* label = titleLabelOf(panel);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->getText(), "First Track");
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(90, 12, 88, 24));
    EXPECT_FALSE(label->isEditable());
    // Clicks on the title reach the panel.
    bool self = true, children = true;
    label->getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self);

    // A title change reported by the player shows at the next update.
    player.title = "Second Track";
    player.flags = 0x20;
    EXPECT_EQ(label->getText(), "First Track");
    panel.update();
    EXPECT_EQ(label->getText(), "Second Track");

    panel.setSize(300, 60);
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(90, 18, 144, 24));
}

TEST(PlayerStrip, PlayersTheLinkDoesNotKnowGetNoPanel)
{
    PlayerGroupComponent strip;
    EXPECT_EQ(strip.getNumPlayerPanels(), 0);
    EXPECT_FALSE(strip.getDisconnectButton().isEnabled());

    // Without a running player link no slot is found: updates add nothing
    // and removals of absent panels change nothing.
    for (std::uint16_t id : { 1, 2, 3, 4, 0, 5, 0xFEFE })
    {
        strip.addOrUpdatePlayer(id);
        strip.addOrUpdatePlayer(id);
        EXPECT_EQ(strip.getNumPlayerPanels(), 0) << id;
        strip.removePlayer(id);
        EXPECT_EQ(strip.getNumPlayerPanels(), 0) << id;
        EXPECT_FALSE(strip.getDisconnectButton().isEnabled()) << id;
    }

    // The disconnect button sits at the right end, centred in the strip's
    // height.
    EXPECT_EQ(strip.getDisconnectButton().getBounds(), juce::Rectangle<int>(360, 8, 36, 24));
    strip.setSize(600, 60);
    EXPECT_EQ(strip.getDisconnectButton().getBounds(), juce::Rectangle<int>(560, 18, 36, 24));
}
} // namespace
