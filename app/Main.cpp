// Entry point of the program: for now a single JUCE application showing an
// empty main window titled "Ordane" that shuts down cleanly.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class MainWindow final : public juce::DocumentWindow
{
public:
    MainWindow()
        : juce::DocumentWindow("Ordane", juce::Colours::black, juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar(false);
        setResizable(true, true);
        centreWithSize(1024, 768);
        setVisible(true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class OrdaneApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Ordane"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise(const juce::String&) override { window = std::make_unique<MainWindow>(); }
    void shutdown() override { window.reset(); }
    void systemRequestedQuit() override { quit(); }
    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::unique_ptr<MainWindow> window;
};
} // namespace

START_JUCE_APPLICATION(OrdaneApplication)
