#pragma once
// The strip of linked-player panels at the bottom of the main window.
#include "app/ComponentLayoutController.h"
#include "app/HorizontalLayout.h"
#include "link/PlayerLink.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>

// The panel of one linked player: its title, and later its pictures, play
// state and drop handling.
class PlayerComponent : public juce::Component
{
public:
    explicit PlayerComponent(IQZPlayer& player);
    ~PlayerComponent() override;

    IQZPlayer& getPlayer() const noexcept { return player; }
    // Takes the player's state into the panel.
    void update();

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    IQZPlayer& player;
    juce::Label titleLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PlayerComponent)
};

class PlayerGroupComponent : public juce::Component,
                             public juce::Button::Listener
{
public:
    PlayerGroupComponent();
    ~PlayerGroupComponent() override;

    // Refreshes the panel of that player, or creates it when the player link
    // knows the player.
    void addOrUpdatePlayer(std::uint16_t playerId);
    // Removes and deletes the panel of that player.
    void removePlayer(std::uint16_t playerId);

    int getNumPlayerPanels() const { return panels.size(); }
    juce::Button& getDisconnectButton() noexcept { return disconnectButton; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    PlayerComponent* findPanel(std::uint16_t playerId) const;

    HorizontalLayout layout;
    ComponentLayoutController controller { layout };
    juce::OwnedArray<PlayerComponent> panels;
    juce::TextButton disconnectButton { "disconnectButton" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PlayerGroupComponent)
};
