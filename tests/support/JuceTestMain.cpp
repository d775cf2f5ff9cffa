// Test entry point for tests that need JUCE: the test body runs on the
// message thread, with the message manager and the GUI subsystems up.
#include <csignal>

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
    // A test that writes to a pipe or socket whose reader has gone (a child
    // process, the display connection while the test run's X server is busy
    // shutting clients down) gets an error back instead of being killed.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
