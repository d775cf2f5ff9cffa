// Test entry point for tests that need JUCE: the test body runs on the
// message thread, with the message manager and the GUI subsystems up.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main(int argc, char** argv)
{
    // JUCE installs its X error handlers (and X's thread support) only in a
    // standalone application; without a window manager on the test display it
    // asks for an atom that does not exist when it creates a window, and X's
    // default handler would end the process. Marking the process as an
    // application before JUCE starts gives it JUCE's handlers.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
