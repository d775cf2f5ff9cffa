// Entry point of the program. For now the application shows the main window
// with the main component, its empty panes and the menu bar in the program's
// look, and shuts down cleanly; the databases, the player link and the rest of
// the start-up arrive with the application object and the main window's own
// work.
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/InternationalString.h"
#include "app/MainComponent.h"
#include "app/MainMenuAndCommands.h"
#include "app/VxLookAndFeel.h"
#include "table/TitleAndSearchComponent.h"
#include "track/Mp4TagFallbackFolder.h"
#include "platform/Fonts.h"
#include "platform/StandardDescriptors.h"

namespace
{
// Before anything opens a file: a start with standard input, output or error
// closed must not hand those numbers to the program's files.
[[maybe_unused]] const bool standardDescriptorsTaken = keepStandardDescriptorsTaken();

class MainWindow final : public juce::DocumentWindow, public MainMenuAndCommands::Window
{
public:
    explicit MainWindow(const juce::String& typefaceName)
        : juce::DocumentWindow("Ordane", juce::Colour(0xff353535u), juce::DocumentWindow::allButtons, true),
          menuLookAndFeel(typefaceName)
    {
        auto* main = TheMainComponent::getInstance();
        main->setWindow(this);

        // The main component's commands first, then the application's (quit).
        main->attachCommandManager(commandManager);
        commandManager.registerAllCommandsForTarget(juce::JUCEApplication::getInstance());
        addKeyListener(commandManager.getKeyMappings());

        // The window takes the main component's size: made to fit the (still
        // small) window instead, the main component would lay its fixed-width
        // tree column out squeezed, and fixed entries keep their size when the
        // window grows afterwards.
        setContentOwned(main, true);

        setLookAndFeel(&menuLookAndFeel);
        setMenuBar(main);
        setTitleBarHeight(31);
        setUsingNativeTitleBar(false);
        setResizable(true, false);
        setResizeLimits(1024, 768, 8192, 8192);
        const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        const int width = juce::jmin(1044, area.getWidth());
        const int height = juce::jmin(788, area.getHeight());
        setBounds(area.getWidth() / 2 + area.getX() - width / 2, area.getHeight() / 2 + area.getY() - height / 2,
                  width, height);
        for (int i = getNumChildComponents(); --i >= 0;)
            if (auto* bar = dynamic_cast<juce::MenuBarComponent*>(getChildComponent(i)))
            {
                main->setMenuBarComponent(bar);
                break;
            }
        if (auto* strip = findTitleAndSearchComponent(*main))
            strip->setViewMode(4);
        setVisible(true);
    }

    ~MainWindow() override
    {
        if (auto* main = dynamic_cast<MainComponent*>(getContentComponent()))
        {
            main->setMenuBarComponent(nullptr);
            main->detachCommandManager();
        }
        setMenuBar(nullptr);
        clearContentComponent();
        setLookAndFeel(nullptr);
    }

    juce::LookAndFeel& getMenuLookAndFeel() override { return menuLookAndFeel; }
    bool isFullScreen() const override { return juce::DocumentWindow::isFullScreen(); }
    void setFullScreen(bool on) override { juce::DocumentWindow::setFullScreen(on); }
    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

private:
    MenuLookAndFeel menuLookAndFeel;
    juce::ApplicationCommandManager commandManager;
};

class OrdaneApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Ordane"; }
    // The version text, also shown by the About box: the release and build
    // number followed by the build tag, which is empty in this build.
    const juce::String getApplicationVersion() override { return "1.5.2 Build 0009"; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise(const juce::String&) override
    {
        installSystemTranslation();
        installMp4TagFallbackFolder();
        const auto typeface = ordane::platform::readTypefaceNameFile(
            juce::File::getCurrentWorkingDirectory().getChildFile("font.ini"));
        lookAndFeel = std::make_unique<VxLookAndFeel>(typeface);
        juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
        window = std::make_unique<MainWindow>(typeface);
    }

    void shutdown() override
    {
        window.reset();
        juce::LocalisedStrings::setCurrentMappings(nullptr);
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        lookAndFeel.reset();
    }

    void systemRequestedQuit() override { quit(); }
    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::unique_ptr<VxLookAndFeel> lookAndFeel;
    std::unique_ptr<MainWindow> window;
};
} // namespace

START_JUCE_APPLICATION(OrdaneApplication)
