#pragma once
// The application commands and the main window's menus. The main component
// inherits this class: it is the command manager's target for the 154
// commands (8192 to 8345) and the menu bar's model for the five menus "File",
// "Library", "View", "Setup" and "Help". The enabled and ticked states are
// read from the panes each time the framework asks, never cached.
#include "app/CommandIds.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

// The number of a pane of the main component (the same type as MainComponent's).
using ComponentType = std::int32_t;

class MainMenuAndCommands : public juce::MenuBarModel,
                            public juce::ApplicationCommandTarget
{
public:
    // What the commands and menus need of the main window. The main window
    // implements it and passes itself to setWindow while it is constructed.
    class Window
    {
    public:
        virtual ~Window() = default;
        // The look-and-feel of every menu and sub-menu.
        virtual juce::LookAndFeel& getMenuLookAndFeel() = 0;
        // The window's own full-screen mode (command 8201).
        virtual bool isFullScreen() const = 0;
        virtual void setFullScreen(bool on) = 0;
        // The window's close handler (command 8345).
        virtual void closeButtonPressed() = 0;
    };

    MainMenuAndCommands();
    ~MainMenuAndCommands() override;

    // Remembers the main window (or none).
    void setWindow(Window* window) noexcept { mainWindow = window; }
    Window* getWindow() const noexcept { return mainWindow; }

    // Registers every command of this target with the manager, makes this
    // target the manager's first target (so that commands reach it whichever
    // component has the keyboard focus, or none) and lets the menus watch
    // the manager. The manager must outlive the attachment: call
    // detachCommandManager before deleting it.
    void attachCommandManager(juce::ApplicationCommandManager& manager);
    void detachCommandManager();
    juce::ApplicationCommandManager* getCommandManager() const noexcept { return commandManager; }

    // Invokes the command now, through the command manager when one is
    // attached (else directly); a disabled command is not performed.
    bool invokeCommandNow(CommandId id);

    // The pane of that number or null; the main component provides it.
    virtual juce::Component* getComponent(ComponentType type) const = 0;
    // The main component's library-busy flag.
    virtual bool isLibraryBusy() const = 0;

    // The column id (3 to 18) of a show/hide-column command, 0 for any other
    // id; and the name of a column id, empty for ids outside 3 to 18.
    static int getColumnIdOfCommand(CommandId id) noexcept;
    static juce::String getColumnName(int columnId);
    // The command's constant name (such as "CMDID_PLAY_PAUSE") where it has
    // one in the debug output, else empty.
    static juce::String getCommandName(CommandId id);

    // juce::MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    // Menu items act only through their commands.
    void menuItemSelected(int menuItemID, int topLevelMenuIndex) override;

    // juce::ApplicationCommandTarget
    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;

private:
    friend bool invokeCommandAsync(CommandId id);

    // The instance that asynchronous invocations reach; read and written on
    // the message thread only.
    static MainMenuAndCommands* asyncTarget;

    Window* mainWindow = nullptr;
    juce::ApplicationCommandManager* commandManager = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainMenuAndCommands)
};
