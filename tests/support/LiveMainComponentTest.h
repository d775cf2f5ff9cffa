// Tests of the live main component: the singleton is made in SetUp, with
// drive C pointed at a temporary folder, and deleted in TearDown.
#pragma once

#include "app/MainComponent.h"
#include "support/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

class LiveMainComponentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        main = TheMainComponent::getInstance();
        ASSERT_NE(main, nullptr);
    }

    void TearDown() override { delete TheMainComponent::getInstance(); }

    // The pane of that number; throws when the main component has none.
    juce::Component& pane(ComponentType type)
    {
        auto* c = main->getComponent(type);
        if (c == nullptr)
            throw std::runtime_error("missing pane " + std::to_string(type));
        return *c;
    }

    TempSystemRoot root { "ordane_main_component" };
    TheMainComponent* main = nullptr;
};
