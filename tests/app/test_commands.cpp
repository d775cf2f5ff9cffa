// The application commands and the menus: every command as the command
// manager registers it and as the menus show it, the enabled and ticked
// states read from the panes, and the routes by which commands reach the
// target (key mappings, a key press on a window, asynchronous invocation).
#include <unistd.h>
#include "app/MainComponent.h"
#include "app/MainMenuAndCommands.h"
#include "player/ODJAudioPlayerComponent.h"
#include "table/TableViewContainerComponent.h"
#include "table/TitleAndSearchComponent.h"
#include "tree/ODJTreeViewItems.h"
#include "tree/TreePanes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace
{
// Environment of the test: the system root, settings and home folders under
// a fresh temporary folder, and the English user interface.
class TempEnvironment
{
public:
    // The process id keeps test runs that go on at the same time apart, and
    // getNonexistentChildFile() picks another name if that folder is already there. Code that
    // looks up the system root, the settings or the home folder then lands in this folder and not
    // in the user's own.
    TempEnvironment()
        : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("ordane_commands" + juce::String(static_cast<int>(::getpid())), "", false))
    {
        folder.createDirectory();
        set("ORDANE_SYSTEM_ROOT", folder.getFullPathName());
        set("XDG_CONFIG_HOME", folder.getChildFile("config").getFullPathName());
        set("HOME", folder.getFullPathName());
        set("LANGUAGE", "en_US");
        set("LC_ALL", "en_US.UTF-8");
    }
    ~TempEnvironment()
    {
        // Puts the former values back. A variable that was not set is removed again rather than
        // set to an empty text, since code that reads it can tell the two apart.
        for (auto& [name, value] : saved)
        {
            if (value.has_value())
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        folder.deleteRecursively();
    }

    const juce::File& getFolder() const noexcept { return folder; }

private:
    void set(const std::string& name, const juce::String& value)
    {
        // The old value is copied into a std::string before setenv() runs, because the pointer
        // from getenv() may not survive the change. A second call for the same name would replace
        // the saved value with the test's own, so the constructor sets a name once.
        const char* old = std::getenv(name.c_str());
        saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name.c_str(), value.toRawUTF8(), 1);
    }

    juce::File folder;
    // The values from before the test, by name; an empty optional means that the variable was not
    // set.
    std::map<std::string, std::optional<std::string>> saved;
};

// The main window as the commands see it.
class FakeWindow : public MainMenuAndCommands::Window
{
public:
    juce::LookAndFeel& getMenuLookAndFeel() override { return menuLookAndFeel; }
    bool isFullScreen() const override { return fullScreen; }
    void setFullScreen(bool on) override { fullScreen = on; }
    void closeButtonPressed() override {}

    // Tests set this directly and the target reads it through isFullScreen(), so the state can
    // change without a window on the screen.
    bool fullScreen = false;
    juce::LookAndFeel_V4 menuLookAndFeel;
};

// The command target with the panes of a main component: each pane is a
// real pane of its subsystem, handed out by number as the main component
// does. Performed commands are recorded before the target handles them.
class TestTarget : public MainMenuAndCommands
{
public:
    // A number without an entry gives null, which is how the tests take a pane away from the
    // target.
    juce::Component* getComponent(ComponentType type) const override
    {
        auto it = panes.find(type);
        return it != panes.end() ? it->second : nullptr;
    }
    bool isLibraryBusy() const override { return busy; }

    bool perform(const InvocationInfo& info) override
    {
        // Noted before the base class handles the command, so one that reaches the target but is
        // refused, such as 8338, is in the list too. The base's result is passed on unchanged.
        performed.push_back(info.commandID);
        return MainMenuAndCommands::perform(info);
    }

    // These pointers do not own the panes; the fixture does, and it has to keep them alive as long
    // as the target may ask for them.
    std::map<ComponentType, juce::Component*> panes;
    bool busy = false;
    std::vector<int> performed;
};

// Joins real panes, a fake window and a command manager to one target. enabled() and ticked() ask
// the target anew at each call, so a test can change a pane and read the effect at once, without
// telling the manager that something changed.
class CommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The About command's text is a translation (the English one, which
        // differs from the command's description).
        juce::LocalisedStrings::setCurrentMappings(
            new juce::LocalisedStrings("\"_About_Velmo_Vexmoor\" = \"About ordane...\"\n", false));

        library = std::make_unique<LibraryTreeComponent>();
        targets = std::make_unique<TargetTreeComponent>();
        // The keys are the pane numbers that the target passes to getComponent(). Some tests erase
        // entries later to see how the commands behave without a pane.
        target.panes = { { 0, &player }, { 1, library.get() }, { 2, targets.get() }, { 7, &tableContainer },
                         { 8, &strip },  { 11, &iTunesDialog } };
        target.setWindow(&window);
        // Attaching comes last, because registering the commands asks the target for their
        // information, and that is read from the panes and the window.
        target.attachCommandManager(manager);
    }

    void TearDown() override
    {
        // Detaches while the manager and the panes still exist. Some tests have detached the
        // target by then, so this may be the second call. Passing null afterwards removes the
        // translations; JUCE took ownership of that object in SetUp() and deletes it.
        target.detachCommandManager();
        juce::LocalisedStrings::setCurrentMappings(nullptr);
    }

    // The information the target gives now (not the manager's registered copy).
    juce::ApplicationCommandInfo infoNow(int id)
    {
        // A new info object starts without flags and keys, so nothing from an earlier state of the
        // panes can show through.
        juce::ApplicationCommandInfo info(id);
        target.getCommandInfo(id, info);
        return info;
    }
    // isDisabled is one bit among others in flags, hence the mask. A command counts as enabled
    // when that bit is missing.
    bool enabled(int id) { return (infoNow(id).flags & juce::ApplicationCommandInfo::isDisabled) == 0; }
    bool ticked(int id) { return (infoNow(id).flags & juce::ApplicationCommandInfo::isTicked) != 0; }

    // Replaces the tree's children with the given items (owned by the tree)
    // and selects those whose flag is set.
    void fillTree(juce::Component& pane, std::vector<std::pair<juce::TreeViewItem*, bool>> items,
                  juce::TreeViewItem* parent = nullptr)
    {
        auto* root = getTreeViewComponent(&pane)->getRootItem();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->getOwnerView(), nullptr);
        // The selection is cleared before items go away, since clearSubItems() deletes them.
        // Pointers that a test kept from an earlier fill of the whole tree must not be used after
        // that.
        root->getOwnerView()->clearSelectedItems();
        if (parent == nullptr)
        {
            // Without a parent the tree is emptied and filled from its root. With one, the
            // existing items stay and the new ones go below it, so a test can build a tree level
            // by level.
            root->clearSubItems();
            parent = root;
        }
        for (auto& [item, selected] : items)
        {
            // addSubItem() takes ownership, which is why the tests create items with new and don't
            // delete them.
            parent->addSubItem(item);
            parent->setOpen(true);
        }
        // Selecting waits until the items are in the tree. The second argument of setSelected() is
        // false, so items selected earlier in this loop stay selected.
        for (auto& [item, selected] : items)
            if (selected)
                item->setSelected(true, false);
    }

    // Declared first, so the variables are set before the panes below are built and are restored
    // after the panes have gone.
    TempEnvironment environment;
    ODJAudioPlayerComponent player { nullptr, false };
    std::unique_ptr<LibraryTreeComponent> library;
    std::unique_ptr<TargetTreeComponent> targets;
    TableViewContainerComponent tableContainer;
    TitleAndSearchComponent strip;
    juce::Component iTunesDialog;
    FakeWindow window;
    juce::ApplicationCommandManager manager;
    // Declared last, so it is destroyed first, while the panes, the window and the manager that it
    // refers to still exist.
    TestTarget target;
};

//==============================================================================
// The command table: id, menu text, description, category, default keys (in
// the framework's key descriptions, "|" between two keys) and where the
// command sits in the menus ("" for nowhere), in the order of registration.
struct CommandRow
{
    int id;
    const char* text;
    const char* description;
    const char* category;
    const char* keys;
    const char* menu;
};

// The row's position is part of the test, since row i is compared with the command that the
// manager lists at index i. The ids therefore don't rise throughout: 8198 stands before 8197 and
// 8344 before 8343. A new command needs its row at the place where it is registered, a higher
// count in the test that walks the table, and, if it is in a menu, its id in the expected layout
// there.
const CommandRow kCommands[] = {
    { 8192, "T.B.D.", "To Be Determined Command", "General", "", "" },
    { 8193, "Add File to Ordane Library...", "Add File to Ordane Library.", "File", "ctrl + o", "File" },
    { 8194, "Add Folder to Ordane Library...", "Add Folder to Ordane Library.", "File", "", "File" },
    { 8195, "Select iTunes Library XML...", "Select iTunes Library XML", "File", "", "Setup" },
    { 8196, "File Information", "File Information", "General", "", "File" },
    { 8198, "Show in Explorer", "Show in Explorer", "General", "", "File" },
    { 8197, "Reload File Info", "Reload file info", "General", "", "File" },
    { 8199, "Import Playlist...", "Playlist", "File", "", "File" },
    { 8200, "Export Contents List to CSV File...", "Export Contents list to CSV File", "File", "", "File" },
    { 8201, "Full Screen", "Full Screen", "General", "", "View" },
    { 8202, "Treeview Layout Vertically", "Treeview layout vertically", "General", "", "View" },
    { 8203, "Milliseconds", "Milliseconds", "General", "", "" },
    { 8204, "CD frame", "CD frame", "General", "", "" },
    { 8205, "Audio Configuration...", "Audio Configurations.", "General", "", "Setup" },
    { 8206, "Auto-size All Columns", "Auto-size all columns", "General", "", "View" },
    { 8207, "Title", "Title", "General", "", "View > Show/Hide Columns" },
    { 8208, "Artist", "Artist", "General", "", "View > Show/Hide Columns" },
    { 8209, "Album", "Album", "General", "", "View > Show/Hide Columns" },
    { 8210, "Genre", "Genre", "General", "", "View > Show/Hide Columns" },
    { 8211, "BPM", "BPM", "General", "", "View > Show/Hide Columns" },
    { 8212, "Year", "Year", "General", "", "View > Show/Hide Columns" },
    { 8213, "Date", "Date", "General", "", "View > Show/Hide Columns" },
    { 8214, "Comment", "Comment", "General", "", "View > Show/Hide Columns" },
    { 8215, "Playback Count", "Playback Count", "General", "", "View > Show/Hide Columns" },
    { 8216, "Track", "Track", "General", "", "View > Show/Hide Columns" },
    { 8217, "Key", "Key", "General", "", "View > Show/Hide Columns" },
    { 8218, "Duration", "Duration", "General", "", "View > Show/Hide Columns" },
    { 8219, "BitRate", "BitRate", "General", "", "View > Show/Hide Columns" },
    { 8220, "LabelName", "LabelName", "General", "", "View > Show/Hide Columns" },
    { 8221, "FileName", "FileName", "General", "", "View > Show/Hide Columns" },
    { 8222, "Path", "Path", "General", "", "View > Show/Hide Columns" },
    { 8223, "On", "On", "General", "", "View > Waveform View" },
    { 8224, "Off", "Off", "General", "", "View > Waveform View" },
    { 8225, "toggle", "toggle", "Player", "w", "" },
    { 8226, "On", "Snap to Beat Point ON", "General", "", "Setup > Snap to Beat Point" },
    { 8227, "Off", "Snap to Beat Point OFF", "General", "", "Setup > Snap to Beat Point" },
    { 8228, "On", "Analyze BPM ON", "General", "", "Setup > Analyze BPM" },
    { 8229, "Off", "Analyze BPM OFF", "General", "", "Setup > Analyze BPM" },
    { 8230, "Use BPM Average", "BPM Detection mode Normal", "General", "", "Setup > Beat Point" },
    { 8231, "Raw Detection", "BPM Detection mode Active", "General", "", "Setup > Beat Point" },
    { 8232, "Off", "Auto Cue Mode OFF", "General", "", "Setup > Auto Cue" },
    { 8233, "-48dB", "Auto Cue Threshold -48dB", "General", "", "Setup > Auto Cue" },
    { 8234, "-54dB", "Auto Cue Threshold -54dB", "General", "", "Setup > Auto Cue" },
    { 8235, "-60dB", "Auto Cue Threshold -60dB", "General", "", "Setup > Auto Cue" },
    { 8236, "Site Link", "Site link", "General", "", "Help" },
    { 8237, "Version Info", "Version info", "General", "", "Help" },
    { 8238, "About ordane...", "About Ordane", "General", "", "" },
    { 8239, "Play/Pause", "Play/Pause toggle command", "Player", "spacebar", "" },
    { 8240, "Cue", "Cue command", "Player", "c", "" },
    { 8241, "Cue Set", "Set cue command", "Player", "ctrl + c", "" },
    { 8242, "REW", "Rewind command", "Player", "cursor left", "" },
    { 8243, "FFW", "Fast Foward command", "Player", "cursor right", "" },
    { 8244, "Trk jump Pre", "Jump to previous track.", "Player", "ctrl + cursor left", "" },
    { 8245, "Trk jump Next", "Jump to next track", "Player", "ctrl + cursor right", "" },
    { 8246, "Time Elapse/Remain", "Change time view either Elapse or Remain.", "Player", "t", "" },
    { 8247, "Zoom +", "Zoom in wave form horizontally.", "Player", "f|numpad +|+", "" },
    { 8248, "Zoom -", "Zoom out wave form horizontally.", "Player", "j|numpad -|#ad", "" },
    { 8249, "Zoom Reset", "Zoom wave form reset.", "Player", "r", "" },
    { 8250, "BreakPoint 16", "Set BreakPoint 16 Beat.", "Player", "", "" },
    { 8251, "BreakPoint 32", "Set BreakPoint 32 Beat.", "Player", "", "" },
    { 8252, "BreakPoint 64", "Set BreakPoint 64 Beat.", "Player", "", "" },
    { 8253, "BreakPoint IN", "Manual set BreakPoint in.", "Player", "i", "" },
    { 8254, "BreakPoint OUT", "Manual set BreakPoint out.", "Player", "o", "" },
    { 8255, "BreakPoint Clear", "Clear the BreakPoint", "Player", ".", "" },
    { 8256, "Loop Set/Exit", "Loop set/exit", "Player", "l", "" },
    { 8257, "Reloop", "Reloop", "Player", "p", "" },
    { 8258, "Loop x1/2", "Loop segment length to 1/2.", "Player", "k", "" },
    { 8259, "Loop x2", "Loop segment length to x2.", "Player", ";", "" },
    { 8260, "A Trim", "Loop A trim.", "Player", "ctrl + i", "" },
    { 8261, "B Trim", "Loop B trim.", "Player", "ctrl + o", "" },
    { 8262, "Hot Start 1", "Set hot start point 1.", "Player", "1|numpad 1", "" },
    { 8263, "Hot Start 1 clear", "Clear hot start point 1.", "Player", "ctrl + 1|ctrl + numpad 1", "" },
    { 8264, "Hot Start 2", "Set hot start point 2.", "Player", "2|numpad 2", "" },
    { 8265, "Hot Start 2 clear", "Clear hot start point 2.", "Player", "ctrl + 2|ctrl + numpad 2", "" },
    { 8266, "Hot Start 3", "Set hot start point 3.", "Player", "3|numpad 3", "" },
    { 8267, "Hot Start 3 clear", "Clear hot start point 3.", "Player", "ctrl + 3|ctrl + numpad 3", "" },
    { 8268, "Hot Start 4", "Set hot start point 4.", "Player", "4|numpad 4", "" },
    { 8269, "Hot Start 4 clear", "Clear hot start point 4.", "Player", "ctrl + 4|ctrl + numpad 4", "" },
    { 8270, "Hot Start 5", "Set hot start point 5.", "Player", "5|numpad 5", "" },
    { 8271, "Hot Start 5 clear", "Clear hot start point 5.", "Player", "ctrl + 5|ctrl + numpad 5", "" },
    { 8272, "Hot Start 6", "Set hot start point 6.", "Player", "6|numpad 6", "" },
    { 8273, "Hot Start 6 clear", "Clear hot start point 6.", "Player", "ctrl + 6|ctrl + numpad 6", "" },
    { 8274, "Hot Start 7", "Set hot start point 7.", "Player", "7|numpad 7", "" },
    { 8275, "Hot Start 7 clear", "Clear hot start point 7.", "Player", "ctrl + 7|ctrl + numpad 7", "" },
    { 8276, "Hot Start 8", "Set hot start point 8.", "Player", "8|numpad 8", "" },
    { 8277, "Hot Start 8 clear", "Clear hot start point 8.", "Player", "ctrl + 8|ctrl + numpad 8", "" },
    { 8278, "TAP", "TAP.", "Player", "b", "" },
    { 8279, "BeatPoint Enable/Disable", "Toggle BeatPoint enabled.", "Player", "q", "" },
    { 8280, "Player Link File Select Player1", "Player Link file select Player1", "Player", "ctrl + shift + F1", "" },
    { 8281, "Player Link File Select Player2", "Player Link file select Player2", "Player", "ctrl + shift + F2", "" },
    { 8282, "Player Link File Select Player3", "Player Link file select Player3", "Player", "ctrl + shift + F3", "" },
    { 8283, "Player Link File Select Player4", "Player Link file select Player4", "Player", "ctrl + shift + F4", "" },
    { 8284, "Active Window Select", "Change pane focus to next.", "Player", "tab", "" },
    { 8285, "Active Window Select", "Change pane focus to previous.", "Player", "shift + tab", "" },
    { 8286, "Freeword Window Select", "Change pane focus to Freeword.", "Player", "ctrl + f", "" },
    { 8287, "Undefined", "Undefined Command", "General", "", "" },
    { 8288, "Delete All", "", "Edit", "", "Library > Memo Data" },
    { 8289, "Delete Selected", "", "Edit", "", "Library > Memo Data" },
    { 8290, "Undefined", "Undefined Command", "General", "", "" },
    { 8291, "On", "", "Edit", "", "Library > Auto Analyze" },
    { 8292, "Off", "", "Edit", "", "Library > Auto Analyze" },
    { 8293, "Undefined", "Undefined Command", "General", "", "" },
    { 8294, "Analyze All", "", "Edit", "", "Library > Memo Data" },
    { 8295, "Analyze Selected", "", "Edit", "", "Library > Memo Data" },
    { 8296, "Adjust Beat Point", "Adjust Beat Point", "General", "", "Setup" },
    { 8297, "Create New Crate", "Create New Crate", "General", "", "Library > Ordane Library" },
    { 8298, "Delete Crate", "Delete Crate", "General", "", "Library > Ordane Library" },
    { 8299, "Rename Crate", "Rename Crate", "General", "", "Library > Ordane Library" },
    { 8300, "Create New Playlist", "Create New Playlist", "General", "", "Library > Ordane Library" },
    { 8301, "Delete Playlist", "Delete Playlist", "General", "", "Library > Ordane Library" },
    { 8302, "Rename Playlist", "Rename Playlist", "General", "", "Library > Ordane Library" },
    { 8303, "Import Playlist", "Import Playlist", "General", "", "Library > Ordane Library" },
    { 8304, "Create New Crate", "Create New Crate", "General", "", "Library > Ordane Target" },
    { 8305, "Delete Crate", "Delete Crate", "General", "", "Library > Ordane Target" },
    { 8306, "Rename Crate", "Rename Crate", "General", "", "Library > Ordane Target" },
    { 8307, "Create New Playlist", "Create New Playlist", "General", "", "Library > Ordane Target" },
    { 8308, "Delete Playlist", "Delete Playlist", "General", "", "Library > Ordane Target" },
    { 8309, "Rename Playlist", "Rename Playlist", "General", "", "Library > Ordane Target" },
    { 8310, "Genre", "Genre", "General", "", "" },
    { 8311, "BPM", "BPM", "General", "", "" },
    { 8312, "Artist", "Artist", "General", "", "" },
    { 8313, "Album", "Album", "General", "", "" },
    { 8314, "Keyword", "Keyword", "General", "", "" },
    { 8315, "Crate Top", "Crate Top", "General", "", "" },
    { 8316, "Crate", "Crate", "General", "", "" },
    { 8317, "Hotlist", "Hotlist", "General", "", "" },
    { 8318, "History", "History", "General", "", "" },
    { 8319, "Playlist Top", "Playlist Top", "General", "", "" },
    { 8320, "Playlist", "Playlist", "General", "", "" },
    { 8321, "Filelist", "Filelist", "General", "", "" },
    { 8322, "FolderSearch Top", "FolderSearch Top", "General", "", "" },
    { 8323, "FolderSearch", "FolderSearch", "General", "", "" },
    { 8324, "PlayerLink Update 1", "PlayerLink Update 1", "General", "", "" },
    { 8325, "PlayerLink Update 2", "PlayerLink Update 2", "General", "", "" },
    { 8326, "PlayerLink Update 3", "PlayerLink Update 3", "General", "", "" },
    { 8327, "PlayerLink Update 4", "PlayerLink Update 4", "General", "", "" },
    { 8328, "PlayerLink Link Down 1", "PlayerLink Link Down 1", "General", "", "" },
    { 8329, "PlayerLink Link Down 2", "PlayerLink Link Down 2", "General", "", "" },
    { 8330, "PlayerLink Link Down 3", "PlayerLink Link Down 3", "General", "", "" },
    { 8331, "PlayerLink Link Down 4", "PlayerLink Link Down 4", "General", "", "" },
    { 8332, "Create Ordane Library Database", "Create Ordane Library Database", "File", "", "File" },
    { 8333, "Update Ordane Library Database", "Update Ordane Library Database", "File", "", "File" },
    { 8334, "Create Ordane Target Database", "Create Ordane Target Database", "File", "", "File" },
    { 8335, "Import Target to Ordane Library", "Import Target to Ordane Library", "File", "", "File" },
    { 8336, "Add File to Selected Ordane Target...", "Add File to Selected Ordane Target.", "File", "", "File" },
    { 8337, "Add Folder to Selected Ordane Target...", "Add Folder to Selected Ordane Target.", "File", "", "File" },
    { 8338, "Import ODJ Vexmoor Database...", "Import ODJ Vexmoor Database.", "File", "", "" },
    { 8339, "On", "", "Edit", "", "Library > Auto Backup to Ordane Library" },
    { 8340, "Off", "", "Edit", "", "Library > Auto Backup to Ordane Library" },
    { 8341, "read itunes", "", "File", "", "" },
    { 8342, "Disconnect Player", "Disconnect Player", "General", "", "" },
    { 8344, "Eject", "", "File", "", "Library > Ordane Target" },
    { 8343, "Eject", "", "File", "", "" },
    { 8345, "Quit", "Quit", "General", "", "File" },
};

// Turns a row's key text into key presses. "j|numpad -|#ad" gives three: two from their
// descriptions and one with the key code 0xad, which is 173. An empty text gives an empty list,
// the same as a command without default keys.
juce::Array<juce::KeyPress> parseKeys(const juce::String& keys)
{
    juce::Array<juce::KeyPress> result;
    for (auto& k : juce::StringArray::fromTokens(keys, "|", ""))
        if (k.startsWith("#")) // a key code in hexadecimal, for keys without a description
            result.add(juce::KeyPress(k.substring(1).getHexValue32()));
        else if (k.isNotEmpty())
            result.add(juce::KeyPress::createFromDescription(k));
    return result;
}

// Makes key lists readable in failure messages; it takes no part in the comparison itself.
juce::String describe(const juce::Array<juce::KeyPress>& keys)
{
    juce::StringArray s;
    for (auto& k : keys)
        s.add(k.getTextDescription());
    return s.joinIntoString("|");
}

// The order counts as well as the keys, so a row must list its keys in the order in which the
// target gives them.
bool sameKeys(const juce::Array<juce::KeyPress>& a, const juce::Array<juce::KeyPress>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (! (a[i] == b[i]))
            return false;
    return true;
}

// Walks a menu and its sub-menus: records where each command item sits and
// writes the layout as text ("id id | id [Sub: id id]", "|" a separator).
struct MenuWalk
{
    // The path of names leading to an item, such as "Setup > Auto Cue". A second occurrence would
    // overwrite the first, so occurrences counts them separately.
    std::map<int, juce::String> placement;
    std::map<int, int> occurrences;
    // Collected here and reported by the test, because walk() returns a text and gtest's fatal
    // checks need a function that returns nothing.
    std::vector<juce::String> problems;

    // Calls itself for sub-menus with the path extended by their name, and puts their text in
    // brackets into the parent's. "Beat Point" with its two items becomes "[Beat Point: 8230
    // 8231]" in the layout of "Setup", and both items get the path "Setup > Beat Point".
    juce::String walk(const juce::PopupMenu& menu, const juce::String& path,
                      juce::ApplicationCommandManager& manager)
    {
        juce::StringArray tokens;
        // The iterator stays on this level. Letting it go into sub-menus by itself would lose the
        // path and the brackets.
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        {
            auto& item = it.getItem();
            if (item.isSeparator)
                tokens.add("|");
            else if (item.subMenu != nullptr)
            {
                if (! item.isEnabled)
                    problems.push_back("disabled sub-menu " + item.text);
                tokens.add("[" + item.text + ": " + walk(*item.subMenu, path + " > " + item.text, manager) + "]");
            }
            else
            {
                // An item carries the manager it was added with. Another manager, or none, means
                // that choosing the item would not invoke a command of the manager under test.
                if (item.commandManager != &manager)
                    problems.push_back("not a command item: " + item.text);
                placement[item.itemID] = path;
                ++occurrences[item.itemID];
                tokens.add(juce::String(item.itemID));
            }
        }
        return tokens.joinIntoString(" ");
    }
};

// Compares three views of the commands with one table: the manager's registered information, its
// key mappings, and the menus. The menus are walked first, so that the loop over the rows can look
// up where an item was found.
TEST_F(CommandsTest, EveryCommandIsRegisteredAndPlacedAsTheTableSays)
{
    // Both counts are asserted before the loop, which uses one index for the table and for the
    // manager's list.
    ASSERT_EQ(std::size(kCommands), 154u);
    ASSERT_EQ(manager.getNumCommands(), 154);

    // The menus, walked once.
    MenuWalk walk;
    const auto names = target.getMenuBarNames();
    ASSERT_EQ(names, juce::StringArray({ "File", "Library", "View", "Setup", "Help" }));
    std::vector<juce::String> layouts;
    // One MenuWalk serves the five menus, so an item that appears in two of them is counted twice
    // and fails the check for at most one occurrence.
    for (int i = 0; i < names.size(); ++i)
        layouts.push_back(walk.walk(target.getMenuForIndex(i, names[i]), names[i], manager));
    for (auto& p : walk.problems)
        ADD_FAILURE() << p;

    auto* mappings = manager.getKeyMappings();
    for (int i = 0; i < 154; ++i)
    {
        const auto& row = kCommands[i];
        SCOPED_TRACE(row.id);
        // Looked up by index and not by id, so a command registered at another place shows up as a
        // different id.
        auto* registered = manager.getCommandForIndex(i);
        ASSERT_NE(registered, nullptr);
        EXPECT_EQ(registered->commandID, row.id) << "registration order";
        EXPECT_EQ(registered->shortName, juce::String(row.text));
        EXPECT_EQ(registered->description, juce::String(row.description));
        EXPECT_EQ(registered->categoryName, juce::String(row.category));

        const auto keys = parseKeys(row.keys);
        // These are the defaults stored with the registered command. The next check reads the key
        // mappings, which decide what a pressed key does, so a key that was declared but not
        // mapped is found as well.
        EXPECT_TRUE(sameKeys(registered->defaultKeypresses, keys))
            << describe(registered->defaultKeypresses) << " != " << describe(keys);
        EXPECT_TRUE(sameKeys(mappings->getKeyPressesAssignedToCommand(row.id), keys))
            << describe(mappings->getKeyPressesAssignedToCommand(row.id));

        // count() comes first because operator[] would add an empty entry for a command that is in
        // no menu, and the loop over the placements below would then meet it.
        const juce::String where = walk.placement.count(row.id) != 0 ? walk.placement[row.id] : juce::String();
        EXPECT_EQ(where, juce::String(row.menu));
        // A command in no menu gets a count of 0 here, which passes; its placement has already
        // been checked above.
        EXPECT_LE(walk.occurrences[row.id], 1);
    }
    // Nothing else is in the menus.
    for (auto& placed : walk.placement)
    {
        const auto id = placed.first;
        EXPECT_TRUE(std::any_of(std::begin(kCommands), std::end(kCommands), [&](auto& r) { return r.id == id; }))
            << id;
    }

    // Order and separators of the five menus.
    const char* const expectedLayouts[] = {
        "8332 8333 | 8334 8335 | 8193 8194 | 8336 8337 | 8199 8200 | 8196 8197 8198 | 8345",
        "[Auto Backup to Ordane Library: 8339 8340] [Ordane Library: 8297 8298 8299 8300 8301 8302 8303] | "
        "[Ordane Target: 8304 8305 8306 8307 8308 8309 8344] | [Auto Analyze: 8291 8292] "
        "[Memo Data: 8294 8295 8288 8289]",
        "8201 | 8202 8206 [Show/Hide Columns: 8207 8208 8209 8210 8211 8212 8213 8214 8215 8216 8217 8218 8219 "
        "8220 8221 8222] [Waveform View: 8223 8224]",
        "8205 | [Snap to Beat Point: 8226 8227] [Beat Point: 8230 8231] 8296 [Analyze BPM: 8228 8229] | "
        "[Auto Cue: 8232 8233 8234 8235] | 8195",
        "8236 8237",
    };
    // The placement checks don't see order or separators, so the complete text of a menu is
    // compared here.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(layouts[(size_t) i], juce::String(expectedLayouts[i])) << names[i];
    // There are five menus, 0 to 4. An index just past either end must give an empty menu.
    EXPECT_EQ(target.getMenuForIndex(5, {}).getNumItems(), 0);
    EXPECT_EQ(target.getMenuForIndex(-1, {}).getNumItems(), 0);
}

TEST_F(CommandsTest, IdsOutsideTheTableAreUndefinedAndDisabled)
{
    // 8287, 8290 and 8293 are gaps inside the range, while 8191 and 8346 lie one step outside 8192
    // to 8345. 0 and -5 are far from it.
    for (int id : { 8287, 8290, 8293, 8191, 8346, 0, -5 })
    {
        SCOPED_TRACE(id);
        auto info = infoNow(id);
        EXPECT_EQ(info.shortName, "Undefined");
        EXPECT_EQ(info.description, "Undefined Command");
        EXPECT_EQ(info.categoryName, "General");
        EXPECT_FALSE(enabled(id));
    }
    // 8192 has its own text and so isn't in the list above, but it is disabled just like the gaps.
    EXPECT_FALSE(enabled(8192));
    // Asking twice never lists a default key twice.
    juce::ApplicationCommandInfo info(*manager.getCommandForID(8247));
    // info is a copy of the registered command and already holds its three keys. A target that
    // merely added the defaults again would leave six.
    target.getCommandInfo(8247, info);
    EXPECT_EQ(info.defaultKeypresses.size(), 3);
}

TEST_F(CommandsTest, ColumnMappingAndDebugNames)
{
    // Show/hide commands map to the table's column ids 3 to 18; any other id
    // to column 0 and an empty name.
    const std::pair<int, int> columns[] = { { 8207, 3 }, { 8214, 10 }, { 8222, 18 }, { 8206, 0 }, { 8223, 0 } };
    // The column is the command id less 8204: 8207 gives 3 and 8222 gives 18. 8206 and 8223 lie
    // one step outside and must give 0, not 2 or 19.
    for (auto [id, column] : columns)
        EXPECT_EQ(MainMenuAndCommands::getColumnIdOfCommand(id), column) << id;
    EXPECT_EQ(MainMenuAndCommands::getColumnName(15), "BitRate");
    // 2 and 19 are the neighbours of the valid range from 3 to 18.
    for (int column : { 0, 2, 19, -1 })
        EXPECT_EQ(MainMenuAndCommands::getColumnName(column), "") << column;

    // The names the player commands print when performed.
    const std::pair<int, const char*> names[] = {
        { 8239, "CMDID_PLAY_PAUSE" },          { 8253, "CMDID_BREAK_POIN_IN" },
        { 8262, "CMDID_HOT_START_1" },         { 8277, "CMDID_HOT_START_8_CLEAR" },
        { 8283, "CMDID_PLAYER_LINK_SELECT_4" }, { 8286, "CMDID_CHANGE_PAIN_FOCUS_FREEWORD" },
        { 8343, "CMDID_UNMOUNT_DRIVE" },       { 8344, "CMDID_UNMOUNT_DRIVE" },
        { 8193, "" },                          { 8287, "" },
        { 9000, "" },
    };
    // Both eject commands, 8343 and 8344, share one name. Commands that don't belong to the player
    // and unknown ids give an empty text.
    for (auto [id, name] : names)
        EXPECT_EQ(MainMenuAndCommands::getCommandName(id), juce::String(name)) << id;
}

//==============================================================================
TEST_F(CommandsTest, LibraryBusyDisablesTheLibraryCommands)
{
    // These commands have the busy library as their one condition in this test. 8303 waits for the
    // library too, but it also needs a selected item, so the tree test covers it.
    const int gated[] = { 8193, 8194, 8199, 8332, 8333, 8338 };
    for (bool busy : { false, true })
    {
        // The free state is tested as well as the busy one, so a command that is disabled for
        // another reason can't pass as gated.
        target.busy = busy;
        for (int id : gated)
            EXPECT_EQ(enabled(id), ! busy) << id;
        // Commands without a condition stay enabled.
        for (int id : { 8203, 8204, 8205, 8225, 8239, 8341, 8343, 8345 })
            EXPECT_TRUE(enabled(id)) << id;
    }
}

TEST_F(CommandsTest, TicksFollowThePlayerPanelAndItsSettings)
{
    struct Case
    {
        bool visible;
        bool snap;
        bool analyzeBpm;
        int bpmType;
        int autoCue;
    };
    // Between them the four rows use both values of each switch, both analysis types and the four
    // auto cue types from 0 to 3.
    for (const Case c : { Case { true, true, true, 0, 0 }, Case { false, false, false, 1, 3 },
                          Case { true, false, true, 1, 1 }, Case { false, true, false, 0, 2 } })
    {
        player.setVisible(c.visible);
        player.setBeatPointEffective(c.snap);
        player.setAnalyzeBpm(c.analyzeBpm);
        player.setBpmAnalysisType(c.bpmType);
        player.setAutoCueType(c.autoCue);

        // On and Off are separate commands, so both are checked: of a pair, exactly one may carry
        // the tick.
        EXPECT_EQ(ticked(8223), c.visible);
        EXPECT_EQ(ticked(8224), ! c.visible);
        EXPECT_EQ(ticked(8226), c.snap);
        EXPECT_EQ(ticked(8227), ! c.snap);
        EXPECT_EQ(ticked(8228), c.analyzeBpm);
        EXPECT_EQ(ticked(8229), ! c.analyzeBpm);
        EXPECT_EQ(ticked(8230), c.bpmType == 0);
        EXPECT_EQ(ticked(8231), c.bpmType == 1);
        // The four auto cue commands follow each other from 8232, so type 3 must tick 8235 and
        // leave 8232 to 8234 without a tick.
        for (int level = 0; level < 4; ++level)
            EXPECT_EQ(ticked(8232 + level), c.autoCue == level) << level;
    }

    // The menu shows it: View > Waveform View ticks "Off" while the panel is
    // hidden.
    player.setVisible(false);
    // The menu is fetched after the panel was hidden, because its items take their ticks when the
    // menu is built.
    const auto view = target.getMenuForIndex(2, "View");
    // Without this flag the test would also pass if the item were missing, since the check inside
    // the loop would not run.
    bool found = false;
    // The second argument makes the iterator go into sub-menus, where these two items sit.
    for (juce::PopupMenu::MenuItemIterator it(view, true); it.next();)
    {
        auto& item = it.getItem();
        if (item.itemID == 8224)
        {
            found = true;
            EXPECT_TRUE(item.isTicked);
        }
        if (item.itemID == 8223)
        {
            EXPECT_FALSE(item.isTicked);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CommandsTest, TableWindowAndStripStates)
{
    // The table starts without rows, which the assertion below makes sure of; the states that
    // follow depend on it.
    auto& table = *tableContainer.getTable();

    // An empty table: no export, no memo or analysis runs over all tracks.
    ASSERT_EQ(table.getNumRows(), 0);
    for (int id : { 8200, 8288, 8294 })
        EXPECT_FALSE(enabled(id)) << id;
    // The table is there but lists the library, not a target: the commands
    // on a target's database stay off.
    ASSERT_FALSE(table.isTargetListShown());
    for (int id : { 8334, 8335, 8336, 8337 })
        EXPECT_FALSE(enabled(id)) << id;

    for (bool on : { true, false })
    {
        // Both settings are switched together. On and Off must swap their ticks each time, so a
        // tick that is merely fixed would fail in one of the two rounds.
        table.setAutoAnalyze(on);
        table.setAutoBackup(on);
        EXPECT_EQ(ticked(8291), on);
        EXPECT_EQ(ticked(8292), ! on);
        EXPECT_EQ(ticked(8339), on);
        EXPECT_EQ(ticked(8340), ! on);
    }

    // Every column is available outside the folder-search and shared-hotlist
    // views.
    for (int id = 8207; id <= 8222; ++id)
        EXPECT_EQ(enabled(id), table.isColumnAvailable(id - 8204)) << id;
    // A column's tick is the table's column being shown, whatever the player
    // panel shows.
    for (bool playerShown : { true, false })
    {
        player.setVisible(playerShown);
        // 8204 is the distance between command id and column id: 8207 asks for column 3 and 8222
        // for column 18. The player's state varies around this loop to show that it has no
        // influence here.
        for (int id = 8207; id <= 8222; ++id)
            EXPECT_EQ(ticked(id), table.isColumnVisible(id - 8204)) << id << (playerShown ? " player shown" : "");
    }

    window.fullScreen = true;
    EXPECT_TRUE(ticked(8201));
    window.fullScreen = false;
    EXPECT_FALSE(ticked(8201));
    // Full screen ticks the Full Screen command alone: every other command,
    // including those that never show a tick, keeps its tick either way.
    for (const auto& row : kCommands)
    {
        if (row.id == 8201)
            continue;
        // The state without full screen is read first and used as the expected value, so the loop
        // needs no list of which commands are ticked.
        window.fullScreen = false;
        const bool windowed = ticked(row.id);
        window.fullScreen = true;
        EXPECT_EQ(ticked(row.id), windowed) << row.id;
    }
    window.fullScreen = false;

    // The strip starts in mode 3 and ignores a call for the mode in force, so going to 4 first
    // makes both calls real changes.
    strip.setViewMode(4);
    EXPECT_TRUE(enabled(8202));
    EXPECT_TRUE(ticked(8202));
    strip.setViewMode(3);
    EXPECT_TRUE(enabled(8202));
    EXPECT_FALSE(ticked(8202));
    // The strip asked the main component for the trees to move, creating it.
    delete TheMainComponent::getInstance();

    // Without the strip the layout command has nothing to switch; without
    // the iTunes dialog component there is no library to choose.
    EXPECT_TRUE(enabled(8195));
    // Erasing the map entry makes getComponent() return null for that number, while the component
    // itself lives on in the fixture.
    target.panes.erase(8);
    target.panes.erase(11);
    EXPECT_FALSE(enabled(8202));
    // A disabled command still needs its text, because the menu goes on showing it.
    EXPECT_EQ(infoNow(8202).shortName, "Treeview Layout Vertically");
    EXPECT_FALSE(enabled(8195));

    // No player is linked.
    EXPECT_FALSE(enabled(8342));

    // With no panes at all, nothing that depends on one is enabled or ticked.
    target.panes.clear();
    // Commands on tracks, columns, trees and drives are listed together here. They must cope with
    // a null pane and end up disabled.
    for (int id : { 8196, 8197, 8198, 8200, 8207, 8288, 8289, 8294, 8295, 8296, 8297, 8298, 8334, 8344 })
        EXPECT_FALSE(enabled(id)) << id;
    // With a pane, one command of such a pair is ticked. Without one there is no state to show, so
    // neither On nor Off may be ticked.
    for (int id : { 8223, 8224, 8226, 8227, 8291, 8292, 8339, 8340 })
        EXPECT_FALSE(ticked(id)) << id;
}

TEST_F(CommandsTest, TreeSelectionsEnableTheCrateAndPlaylistCommands)
{
    // The items are given paths below the temporary folder and then belong to the tree, so the raw
    // pointers are good as long as the tree isn't refilled from its root.
    const auto folder = environment.getFolder().getFullPathName();
    auto* rootCrate = new ODJTreeViewCrateItem(folder, true);
    auto* crateA = new ODJTreeViewCrateItem(folder + "/A", false);
    auto* crateB = new ODJTreeViewCrateItem(folder + "/B", false);
    auto* playlistRoot = new ODJTreeViewPlaylistItem(folder + "/Playlist", true);
    auto* playlist = new ODJTreeViewPlaylistItem(folder + "/Playlist/p.list", false);
    auto* iTunesList = new ODJTreeViewITunesItem(false);

    // The tree is built in three steps. This call empties it and adds the top level; the next two
    // pass a parent, so they leave these items in place and add the level below.
    fillTree(*library, { { rootCrate, false }, { playlistRoot, false }, { iTunesList, false } });
    fillTree(*library, { { crateA, false }, { crateB, false } }, rootCrate);
    fillTree(*library, { { playlist, false } }, playlistRoot);
    // Replaces the selection without touching the items. It is cleared first, and the items are
    // then added one by one, which allows several at once.
    auto select = [&](std::vector<juce::TreeViewItem*> items) {
        getTreeViewComponent(library.get())->getRootItem()->getOwnerView()->clearSelectedItems();
        for (auto* item : items)
            item->setSelected(true, false);
    };

    struct Case
    {
        const char* what;
        std::vector<juce::TreeViewItem*> selection;
        std::vector<int> enabledIds; // of 8297 to 8303
    };
    // The rows show the rules. Creating a crate or a playlist needs one item of that kind, and its
    // root will do; renaming needs one that isn't a root. Deleting crates also works with two of
    // them, or with a crate and a playlist together, which turns on 8298 but not 8301. An iTunes
    // list allows just the import, 8303.
    const Case cases[] = {
        { "nothing", {}, {} },
        { "root crate", { rootCrate }, { 8297 } },
        { "one crate", { crateA }, { 8297, 8298, 8299 } },
        { "two crates", { crateA, crateB }, { 8298 } },
        { "playlist root", { playlistRoot }, { 8300 } },
        { "one playlist", { playlist }, { 8300, 8301, 8302 } },
        { "crate and playlist", { crateA, playlist }, { 8298 } },
        { "iTunes list", { iTunesList }, { 8303 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        select(c.selection);
        // The seven ids are compared in both directions, so a command that is enabled without
        // being listed fails as well.
        for (int id = 8297; id <= 8303; ++id)
            EXPECT_EQ(enabled(id), std::find(c.enabledIds.begin(), c.enabledIds.end(), id) != c.enabledIds.end())
                << id;
        // The target tree's commands look at the target tree only.
        for (int id = 8304; id <= 8309; ++id)
            EXPECT_FALSE(enabled(id)) << id;
    }

    // The iTunes playlist import also waits for the library.
    select({ iTunesList });
    // The same selection enabled 8303 in the table above, so the busy library is the one thing
    // that can turn it off here.
    target.busy = true;
    EXPECT_FALSE(enabled(8303));
    target.busy = false;

    // The menu item follows: two crates selected, "Delete Crate" enabled and
    // "Rename Crate" not.
    select({ crateA, crateB });
    const auto libraryMenu = target.getMenuForIndex(1, "Library");
    // Both items sit in the "Ordane Library" sub-menu, so the iterator is told to go into
    // sub-menus.
    for (juce::PopupMenu::MenuItemIterator it(libraryMenu, true); it.next();)
    {
        if (it.getItem().itemID == 8298)
        {
            EXPECT_TRUE(it.getItem().isEnabled);
        }
        if (it.getItem().itemID == 8299)
        {
            EXPECT_FALSE(it.getItem().isEnabled);
        }
    }

    // The target tree: a drive's root alone enables the eject item; its crates
    // the target's crate commands.
    auto* drive = new ODJTreeViewTargetSubItem(folder);
    auto* driveRoot = new ODJTreeViewCrateItem(folder, true);
    auto* driveCrate = new ODJTreeViewCrateItem(folder + "/C", false);
    // The drive is added to the target tree already selected, and it is the single selected item
    // at this point.
    fillTree(*targets, { { drive, true } });
    EXPECT_TRUE(enabled(8344));
    // 8343 has no condition, unlike 8344, so it says nothing about the selection.
    EXPECT_TRUE(enabled(8343));
    EXPECT_FALSE(enabled(8342)) << "no player is linked";
    // This fill clears the selection and puts the root crate below the drive; the next one adds a
    // crate below that and selects it alone.
    fillTree(*targets, { { driveRoot, false } }, drive);
    fillTree(*targets, { { driveCrate, true } }, driveRoot);
    EXPECT_FALSE(enabled(8344));
    EXPECT_TRUE(enabled(8304));
    EXPECT_TRUE(enabled(8305));
    EXPECT_TRUE(enabled(8306));
    EXPECT_FALSE(enabled(8307));
    // false keeps the crate selected, so the drive is now one of two selected items and ejecting
    // is off again.
    drive->setSelected(true, false);
    EXPECT_FALSE(enabled(8344)) << "two items selected";
}

TEST_F(CommandsTest, AttachingToAnotherManagerLeavesTheFirst)
{
    // The old manager must not keep sending commands to the target first.
    ASSERT_EQ(manager.getFirstCommandTarget(0), &target);
    juce::ApplicationCommandManager other;
    // Attaching again without detaching first is the case under test: the target itself has to
    // leave the manager it was attached to.
    target.attachCommandManager(other);
    EXPECT_EQ(other.getFirstCommandTarget(0), &target);
    EXPECT_NE(manager.getFirstCommandTarget(0), &target);

    // other is a local object and goes away before TearDown() runs, so the target has to let go of
    // it inside the test.
    target.detachCommandManager();
    EXPECT_NE(other.getFirstCommandTarget(0), &target);
}

//==============================================================================
TEST_F(CommandsTest, CtrlOReachesTheFirstEnabledCommandOfTheKey)
{
    const juce::KeyPress ctrlO('o', juce::ModifierKeys::ctrlModifier, 0);
    auto* mappings = manager.getKeyMappings();
    EXPECT_TRUE(mappings->containsMapping(8193, ctrlO));
    EXPECT_TRUE(mappings->containsMapping(8261, ctrlO));
    // Two commands have this key. 8193 is registered before 8261, so its mapping is found first.
    EXPECT_EQ(mappings->findCommandForKeyPress(ctrlO), 8193);

    // No component has the keyboard focus: the key mapping still reaches the
    // target.
    ASSERT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);
    // The null pointer stands for "no originating component", as there is no focused one to name.
    EXPECT_TRUE(mappings->keyPressed(ctrlO, nullptr));
    EXPECT_EQ(target.performed, std::vector<int>({ 8193 }));

    // While the library is busy the key goes to the next enabled command
    // that has it, "B Trim".
    target.busy = true;
    // 8193 is disabled by the busy library, and the mappings go on to the next command with the
    // same key instead of dropping the key press.
    EXPECT_TRUE(mappings->keyPressed(ctrlO, nullptr));
    EXPECT_EQ(target.performed, std::vector<int>({ 8193, 8261 }));

    // A key that no command has reaches nothing.
    target.performed.clear();
    EXPECT_FALSE(mappings->keyPressed(juce::KeyPress(juce::KeyPress::F5Key), nullptr));
    EXPECT_TRUE(target.performed.empty());
}

TEST_F(CommandsTest, AKeyPressOnAWindowWithoutFocusReachesTheTarget)
{
    // A window that listens to the key mappings, as the main window does.
    juce::Component window;
    // This local window hides the fixture's member of the same name for the rest of the test.
    window.setSize(200, 100);
    window.addKeyListener(manager.getKeyMappings());
    // Being on the desktop gives the component a peer. The key presses below enter through that
    // peer, as they would from the window system.
    window.addToDesktop(0);
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);

    // The peer offers the key to the window, whose key listener is the manager's set of mappings.
    // True means that a command took the key.
    EXPECT_TRUE(peer->handleKeyPress(juce::KeyPress('o', juce::ModifierKeys::ctrlModifier, 0)));
    EXPECT_TRUE(peer->handleKeyPress(juce::KeyPress(juce::KeyPress::spaceKey)));
    EXPECT_TRUE(peer->handleKeyPress(juce::KeyPress::createFromDescription("numpad 3")));
    // The keypad's + and - as the X11 layer delivers them: '+' and U+00AD.
    EXPECT_TRUE(peer->handleKeyPress(juce::KeyPress('+')));
    EXPECT_TRUE(peer->handleKeyPress(juce::KeyPress(0xad)));
    // The main keyboard's '-' is no zoom key.
    EXPECT_FALSE(peer->handleKeyPress(juce::KeyPress('-')));
    // The list holds the five accepted keys in the order they were pressed; the refused '-' has
    // left nothing in it.
    EXPECT_EQ(target.performed, std::vector<int>({ 8193, 8239, 8266, 8247, 8248 }));
    window.removeFromDesktop();
}

TEST_F(CommandsTest, AsynchronousInvocationRunsLaterOnTheMessageThread)
{
    // 8192 is disabled: queued, but never performed.
    EXPECT_TRUE(invokeCommandAsync(8192));
    // Queued after 8192. Once 8203 has been performed, 8192 has had its turn, so its absence from
    // the list below means that it was refused and not merely late.
    EXPECT_TRUE(invokeCommandAsync(8203));
    // Invoked from another thread to show that the command is handed over to the message thread.
    // join() makes sure that it is queued before the loop runs, which fixes the order as 8203,
    // 8204.
    std::thread other([] { invokeCommandAsync(8204); });
    other.join();
    EXPECT_TRUE(target.performed.empty()) << "performed before the message loop ran";

    // Stops as soon as two commands have arrived and gives up after 100 rounds of 20 ms, about two
    // seconds.
    for (int i = 0; i < 100 && target.performed.size() < 2; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(target.performed, std::vector<int>({ 8203, 8204 }));

    // Only the commands whose effect is to do nothing are handled yet; the
    // refused import reports "not handled".
    EXPECT_TRUE(manager.invokeDirectly(8203, false));
    // false asks for a direct call rather than a queued one, so the return value tells whether the
    // target handled the command.
    EXPECT_FALSE(manager.invokeDirectly(8338, false));

    // Before a command manager is attached (or after it is detached) a queued
    // command still reaches the target itself.
    target.detachCommandManager();
    // Cleared after detaching, because the direct calls above were recorded too and would end the
    // waiting loop below at once.
    target.performed.clear();
    EXPECT_TRUE(invokeCommandAsync(8203));
    for (int i = 0; i < 100 && target.performed.empty(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    EXPECT_EQ(target.performed, std::vector<int>({ 8203 }));
}

TEST_F(CommandsTest, InvokingNowPerformsBeforeReturningWithOrWithoutAManager)
{
    // The attached round has to come first, since the target is detached in the second and isn't
    // attached again before the test ends.
    for (bool attached : { true, false })
    {
        SCOPED_TRACE(attached ? "through the manager" : "directly");
        if (! attached)
            target.detachCommandManager();
        target.performed.clear();

        // The command is performed on the spot, not queued for the message
        // loop, and the caller learns whether it was handled: the refused
        // import reports "not handled", a disabled command is not performed.
        EXPECT_TRUE(target.invokeCommandNow(8203));
        // No message loop runs between the call and this check, so a command that was only queued
        // would be missing from the list.
        EXPECT_EQ(target.performed, std::vector<int>({ 8203 }));
        EXPECT_FALSE(target.invokeCommandNow(8338));
        // 8338 appears although the call returned false: the target was reached and refused it.
        // 8192 below also returns false but leaves no entry, because a disabled command is stopped
        // before perform().
        EXPECT_EQ(target.performed, std::vector<int>({ 8203, 8338 }));
        EXPECT_FALSE(target.invokeCommandNow(8192));
        EXPECT_EQ(target.performed, std::vector<int>({ 8203, 8338 }));
    }

    // Nothing was left queued either.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    // The list still shows the second round. Running the loop for 50 ms would have added a command
    // that had been queued as well as performed.
    EXPECT_EQ(target.performed, std::vector<int>({ 8203, 8338 }));
}
} // namespace
