/*
 * Shows one panel per linked player in a horizontal row, with a disconnect button at its right
 * edge. Panels are looked up by player id, so repeated news of a player refreshes its panel
 * instead of adding a second one. The panel array owns the panels, while the layout controller is
 * only told of them and must let go of a panel before it is deleted. The button is enabled as
 * panels come and go.
 */
#include "link/PlayerGroupComponent.h"

#include "app/CommandIds.h"

#include <algorithm>

PlayerComponent::PlayerComponent(IQZPlayer& p)
    : player(p)
{
    titleLabel.setFont(juce::Font(15.0f));
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    titleLabel.setColour(juce::Label::textColourId, juce::Colour(0xffe78f3f));
    titleLabel.setEditable(false);
    titleLabel.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(titleLabel);
    setSize(244, 48);
    update();
}

PlayerComponent::~PlayerComponent() = default;

void PlayerComponent::update()
{
    titleLabel.setText(player.getTitle(), juce::dontSendNotification);
    repaint();
}

void PlayerComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff212122));
    g.setColour(juce::Colour(0xff444341));
    g.drawVerticalLine(getWidth() - 52, 5.0f, static_cast<float>(getHeight() - 5));
}

void PlayerComponent::resized()
{
    // At the initial width of 244 the title spans x 90 to 178, which leaves 14 pixels before the
    // divider at 192.
    titleLabel.setBounds(90, getHeight() / 2 - 12, getWidth() - 156, 24);
}

//==============================================================================
PlayerGroupComponent::PlayerGroupComponent()
{
    layout.setNumCells(4);
    layout.setMargin(3);
    layout.setGap(6);
    disconnectButton.addListener(this);
    disconnectButton.setEnabled(false);
    addAndMakeVisible(disconnectButton);
    setSize(400, 40);
}

// The controller drops its panels first, while they still exist; clearing the array then deletes
// them.
PlayerGroupComponent::~PlayerGroupComponent()
{
    controller.removeAllComponents(false);
    panels.clear();
}

PlayerComponent* PlayerGroupComponent::findPanel(std::uint16_t playerId) const
{
    for (auto* panel : panels)
        if (panel->getPlayer().getPlayerId() == playerId)
            return panel;
    return nullptr;
}

void PlayerGroupComponent::addOrUpdatePlayer(std::uint16_t playerId)
{
    if (auto* panel = findPanel(playerId))
    {
        panel->update();
        return;
    }

    // An id the link does not know adds no panel and leaves the button as it was.
    auto* player = getPlayerById(playerId);
    if (player == nullptr)
        return;

    // The panel keeps a reference to the player, so the player must outlive it.
    auto* panel = panels.add(new PlayerComponent(*player));
    addAndMakeVisible(panel);
    controller.addComponent(panel, true, false);
    disconnectButton.setEnabled(true);
}

void PlayerGroupComponent::removePlayer(std::uint16_t playerId)
{
    if (auto* panel = findPanel(playerId))
    {
        controller.removeComponent(panel, false);
        panels.removeObject(panel);
    }
    // Also runs when no panel matched; the button stays enabled while any panel remains.
    disconnectButton.setEnabled(! panels.isEmpty());
}

void PlayerGroupComponent::paint(juce::Graphics&) {}

void PlayerGroupComponent::resized()
{
    disconnectButton.setBounds(getWidth() - 40, getHeight() / 2 - 12, 36, 24);
    // At width 400 the panels get 356 pixels and the button starts at 360; the lower bound of 0
    // keeps a strip narrower than 44 from giving a negative width.
    layout.setBounds(0, 0, std::max(getWidth() - 44, 0), getHeight());
    controller.layoutAll(false);
}

void PlayerGroupComponent::buttonClicked(juce::Button* button)
{
    // "Disconnect Player" runs later on the message thread, as from a menu.
    if (button == &disconnectButton)
        invokeCommandAsync(CMDID_DISCONNECT_PLAYER);
}
