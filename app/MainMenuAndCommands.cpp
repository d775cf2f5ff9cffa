/*
 * Keeps every command's text, default keys and enable and tick conditions in one table, and serves
 * both the menu bar and the JUCE command manager from it. The table is built on first use and
 * looked up by id; getCommandInfo turns an entry into live command information by asking the
 * current panes for their state. attachCommandManager has to come before any menu is built, since
 * menu items are added through the manager, which calls back into getCommandInfo for text and
 * state. Code without a pointer to the object posts commands through the static asyncTarget.
 */
#include "app/MainMenuAndCommands.h"

#include "app/InternationalString.h"
#include "link/PlayerLink.h"
#include "player/ODJAudioPlayerComponent.h"
#include "table/TableViewContainerComponent.h"
#include "table/TitleAndSearchComponent.h"
#include "tree/ODJTreeViewItems.h"
#include "tree/TreeItemHelpers.h"
#include "tree/TreePanes.h"

#include <array>
#include <vector>

namespace
{
// Panes of the main component that the commands consult.
constexpr ComponentType kPlayerPanelPane = 0;
// The two tree panes also serve as the enableParam of the tree conditions, so one condition such
// as treeCanDeleteCrate covers both the library and the target tree.
constexpr ComponentType kLibraryTreePane = 1;
constexpr ComponentType kTargetTreePane = 2;
constexpr ComponentType kTableContainerPane = 7;
constexpr ComponentType kTitleAndSearchPane = 8;
// This pane is only tested for existence, to decide whether command 8195 is enabled.
constexpr ComponentType kITunesDialogPane = 11;

// When a command is enabled.
enum class Enable
{
    always,
    never,
    // Conditions that begin with "table" are false when the table container or its table is
    // missing, so a missing pane disables the command rather than causing a null access.
    libraryNotBusy,
    iTunesDialogExists,
    tableSelectionEditable,
    tableCanShowInExplorer,
    tableHasRows,
    viewModeSplitOrDual,
    tableColumnAvailable,
    tableCanProcessAll,
    tableCanDeleteSelectedMemo,
    tableCanAnalyzeSelected,
    waveformCanAdjustBeatPoint,
    treeCanCreateCrate,     // on the tree pane of the entry's parameter
    treeCanDeleteCrate,
    treeCanRenameCrate,
    treeCanCreatePlaylist,
    treeCanDeletePlaylist,
    treeCanRenamePlaylist,
    libraryITunesListImport,
    tableTargetListShown,
    playersLinked,
    targetRootSelected
};

// When a command is ticked.
enum class Tick
{
    never,
    windowFullScreen,
    viewModeDual,
    tableColumnVisible,
    // On and Off are separate commands with opposite conditions. Neither condition holds when the
    // pane is missing, so in that case neither item is ticked.
    playerPanelVisible,
    playerPanelHidden,
    snapToBeatOn,
    snapToBeatOff,
    analyzeBpmOn,
    analyzeBpmOff,
    bpmAnalysisType,        // equal to the entry's parameter
    autoCueType,            // equal to the entry's parameter
    autoAnalyzeOn,
    autoAnalyzeOff,
    autoBackupOn,
    autoBackupOff
};

// Where the menu text comes from.
enum class Text
{
    literal,
    numbered,               // the numbered text of the entry's parameter
    translated,             // the translation of the literal key
    columnName              // the column of a show/hide-column command
};

// A default shortcut. Entries are written as brace lists in the order code, modifiers, so swapping
// the fields would silently change every shortcut in the table.
struct Key
{
    // A JUCE key code: the character itself for printable keys, a KeyPress constant for the
    // others.
    int code;
    int modifiers;
};

// One row of the command table. The defaults describe a command that is always enabled, never
// ticked and has no shortcut, so buildCommandTable sets only what differs.
struct CommandEntry
{
    CommandId id = 0;
    juce::String name;          // constant name used in debug output, or empty
    Text text = Text::literal;
    // Left empty for the numbered and columnName kinds, whose text menuText finds by number or by
    // id.
    juce::String shortName;     // the literal, or the key to translate
    int textNumber = 0;
    // A flag rather than a copy of the text, because numbered, translated and column texts are
    // known only at lookup. False with an empty description is also valid: 8288 shows "Delete All"
    // and has no description.
    bool descriptionSameAsText = true;
    juce::String description;   // when not the same as the menu text
    juce::String category;
    std::vector<Key> keys;
    Enable enable = Enable::always;
    // The tree pane to inspect for the tree conditions that take one; the other conditions ignore
    // it.
    int enableParam = 0;
    Tick tick = Tick::never;
    // The setting value at which the item is ticked, used by bpmAnalysisType and autoCueType only.
    int tickParam = 0;
};

// These strings are constructed during static initialisation, and the table copies them. The first
// call of commandTable therefore has to come after that, not from a static initialiser in another
// source file.
const juce::String kFile("File"), kEdit("Edit"), kPlayer("Player"), kGeneral("General");
// Flags that can be combined, as in ctrl | shift for the player link keys. A plain 0 in a Key
// means no modifier.
constexpr int ctrl = juce::ModifierKeys::ctrlModifier;
constexpr int shift = juce::ModifierKeys::shiftModifier;
constexpr int kKeypadPlusAsDelivered = '+';
constexpr int kKeypadMinusAsDelivered = 0xad;

// Indexed by column id minus TrackColumnId::title, so the order here has to follow the column ids:
// index 0 is "Title", index 4 is "BPM", index 15 is "Path". Inserting a name in the middle would
// shift the labels of all later columns.
const char* const kColumnNames[] = { "Title",    "Artist",         "Album", "Genre", "BPM",      "Year",
                                     "Date",     "Comment",        "Playback Count",  "Track",    "Key",
                                     "Duration", "BitRate",        "LabelName",       "FileName", "Path" };

// The 154 commands in the order in which they are registered (and their
// default keys assigned): 8192 to 8196, 8198, 8197, 8199 to 8342, 8344,
// 8343, 8345.
std::vector<CommandEntry> buildCommandTable()
{
    std::vector<CommandEntry> t;
    // Space for all entries is taken at once, so the references returned by the helpers below are
    // not invalidated by reallocation while the table stays within kNumCommands.
    t.reserve(kNumCommands);

    // A command whose description is its menu text.
    auto same = [&t](CommandId id, const juce::String& text, const juce::String& category) -> CommandEntry& {
        // The helper returns the stored entry by reference, so the caller can add its condition,
        // tick or keys in the same statement.
        CommandEntry e;
        e.id = id;
        e.shortName = text;
        e.category = category;
        t.push_back(std::move(e));
        return t.back();
    };
    auto add = [&t](CommandId id, const juce::String& text, const juce::String& description,
                    const juce::String& category) -> CommandEntry& {
        // Works like same, but clears descriptionSameAsText so that the given description is used
        // even when it is empty.
        CommandEntry e;
        e.id = id;
        e.shortName = text;
        e.descriptionSameAsText = false;
        e.description = description;
        e.category = category;
        t.push_back(std::move(e));
        return t.back();
    };
    // Fills an id that has no function with a disabled entry, so that the id range keeps no gaps
    // and the count checked at the end still holds.
    auto undefined = [&add](CommandId id) { add(id, "Undefined", "Undefined Command", kGeneral).enable = Enable::never; };
    // Works on the entry inside the table, which is why it takes a reference; passing a copy would
    // lose the condition.
    auto enabledWhen = [](CommandEntry& e, Enable condition, int param = 0) { e.enable = condition; e.enableParam = param; };
    auto tickedWhen = [](CommandEntry& e, Tick condition, int param = 0) { e.tick = condition; e.tickParam = param; };
    auto player = [&add](CommandId id, const char* name, const juce::String& text, const juce::String& description,
                         std::vector<Key> keys) {
        // Player commands get the constant name for debug output and their keys here. Their enable
        // condition is left at always, so their shortcuts do not depend on any pane.
        auto& e = add(id, text, description, kPlayer);
        e.name = name;
        e.keys = std::move(keys);
    };

    // Disabled but still registered, so that its id is known to the manager.
    enabledWhen(add(8192, "T.B.D.", "To Be Determined Command", kGeneral), Enable::never);
    {
        auto& e = add(8193, "Add File to Ordane Library...", "Add File to Ordane Library.", kFile);
        e.keys = { { 'o', ctrl } };
        enabledWhen(e, Enable::libraryNotBusy);
    }
    enabledWhen(add(8194, "Add Folder to Ordane Library...", "Add Folder to Ordane Library.", kFile),
                Enable::libraryNotBusy);
    // Enabled only while the iTunes dialog pane exists, since that is all its condition checks.
    enabledWhen(add(8195, "Select iTunes Library XML...", "Select iTunes Library XML", kFile),
                Enable::iTunesDialogExists);
    enabledWhen(same(8196, "File Information", kGeneral), Enable::tableSelectionEditable);
    enabledWhen(same(8198, "Show in Explorer", kGeneral), Enable::tableCanShowInExplorer);
    enabledWhen(add(8197, "Reload File Info", "Reload file info", kGeneral), Enable::tableSelectionEditable);
    enabledWhen(add(8199, "Import Playlist...", "Playlist", kFile), Enable::libraryNotBusy);
    enabledWhen(add(8200, "Export Contents List to CSV File...", "Export Contents list to CSV File", kFile),
                Enable::tableHasRows);
    tickedWhen(same(8201, "Full Screen", kGeneral), Tick::windowFullScreen);
    {
        auto& e = add(8202, "Treeview Layout Vertically", "Treeview layout vertically", kGeneral);
        // Enabled for view modes 3 and 4, but ticked only for 4, so in mode 3 the item is
        // available and unticked.
        enabledWhen(e, Enable::viewModeSplitOrDual);
        tickedWhen(e, Tick::viewModeDual);
    }
    same(8203, "Milliseconds", kGeneral);
    same(8204, "CD frame", kGeneral);
    add(8205, "Audio Configuration...", "Audio Configurations.", kGeneral);
    add(8206, "Auto-size All Columns", "Auto-size all columns", kGeneral);
    // One show/hide command per column, filling the ids between 8206 and 8223. Neither a text nor
    // a column number is stored: both are derived from the id, so the range must stay contiguous
    // and in column order.
    for (CommandId id = CMDID_COLUMN_FIRST; id <= CMDID_COLUMN_LAST; ++id)
    {
        auto& e = same(id, {}, kGeneral);
        e.text = Text::columnName;
        enabledWhen(e, Enable::tableColumnAvailable);
        tickedWhen(e, Tick::tableColumnVisible);
    }
    tickedWhen(same(8223, "On", kGeneral), Tick::playerPanelVisible);
    tickedWhen(same(8224, "Off", kGeneral), Tick::playerPanelHidden);
    // Has a shortcut with no modifier, unlike the On and Off commands 8223 and 8224 just above,
    // which have no default key.
    same(8225, "toggle", kPlayer).keys = { { 'w', 0 } };
    tickedWhen(add(8226, "On", "Snap to Beat Point ON", kGeneral), Tick::snapToBeatOn);
    tickedWhen(add(8227, "Off", "Snap to Beat Point OFF", kGeneral), Tick::snapToBeatOff);
    tickedWhen(add(8228, "On", "Analyze BPM ON", kGeneral), Tick::analyzeBpmOn);
    tickedWhen(add(8229, "Off", "Analyze BPM OFF", kGeneral), Tick::analyzeBpmOff);
    // The parameter is the analysis type this item stands for: type 0 ticks 8230 and type 1 ticks
    // 8231, so at most one of the two is ticked.
    tickedWhen(add(8230, "Use BPM Average", "BPM Detection mode Normal", kGeneral), Tick::bpmAnalysisType, 0);
    tickedWhen(add(8231, "Raw Detection", "BPM Detection mode Active", kGeneral), Tick::bpmAnalysisType, 1);
    // The four auto cue items share one setting and differ in the value compared: 0 is off, 1 is
    // -48dB, 2 is -54dB and 3 is -60dB. Type 2 therefore ticks 8234 alone.
    tickedWhen(add(8232, "Off", "Auto Cue Mode OFF", kGeneral), Tick::autoCueType, 0);
    tickedWhen(add(8233, "-48dB", "Auto Cue Threshold -48dB", kGeneral), Tick::autoCueType, 1);
    tickedWhen(add(8234, "-54dB", "Auto Cue Threshold -54dB", kGeneral), Tick::autoCueType, 2);
    tickedWhen(add(8235, "-60dB", "Auto Cue Threshold -60dB", kGeneral), Tick::autoCueType, 3);
    add(8236, "Site Link", "Site link", kGeneral);
    add(8237, "Version Info", "Version info", kGeneral);
    // The text is a translation key, not a label. It is looked up each time the command is
    // described, while the description "About Ordane" is used as written.
    add(8238, "_About_Velmo_Vexmoor", "About Ordane", kGeneral).text = Text::translated;

    using KP = juce::KeyPress;
    // Several keys come in pairs that differ only by ctrl: plain C is Cue and ctrl+C is Cue Set,
    // plain left arrow rewinds and ctrl with it jumps a track. Check both forms before giving a
    // key to another command.
    player(8239, "CMDID_PLAY_PAUSE", "Play/Pause", "Play/Pause toggle command", { { KP::spaceKey, 0 } });
    player(8240, "CMDID_CUE", "Cue", "Cue command", { { 'c', 0 } });
    player(8241, "CMDID_CUE_SET", "Cue Set", "Set cue command", { { 'c', ctrl } });
    player(8242, "CMDID_REW", "REW", "Rewind command", { { KP::leftKey, 0 } });
    player(8243, "CMDID_FFW", "FFW", "Fast Foward command", { { KP::rightKey, 0 } });
    player(8244, "CMDID_TRACK_JUMP_PREV", "Trk jump Pre", "Jump to previous track.", { { KP::leftKey, ctrl } });
    player(8245, "CMDID_TRACK_JUMP_NEXT", "Trk jump Next", "Jump to next track", { { KP::rightKey, ctrl } });
    player(8246, "CMDID_CHANGE_TIME_VIEW_ELAPSE_REMAIN", "Time Elapse/Remain",
           "Change time view either Elapse or Remain.", { { 't', 0 } });
    // The X11 layer delivers the keypad's + and - as '+' and the soft hyphen
    // (U+00AD), never as the numeric-pad codes, so those two are mapped as
    // well; only the keypad's minus key produces the soft hyphen, so the main
    // keyboard's '-' stays free.
    player(8247, "CMDID_ZOOM_IN_HORIZON_WAVE_FORM_VIEW", "Zoom +", "Zoom in wave form horizontally.",
           { { 'f', 0 }, { KP::numberPadAdd, 0 }, { kKeypadPlusAsDelivered, 0 } });
    player(8248, "CMDID_ZOOM_OUT_HORIZON_WAVE_FORM_VIEW", "Zoom -", "Zoom out wave form horizontally.",
           { { 'j', 0 }, { KP::numberPadSubtract, 0 }, { kKeypadMinusAsDelivered, 0 } });
    player(8249, "CMDID_ZOOM_RESET_HORIZON_WAVE_FORM_VIEW", "Zoom Reset", "Zoom wave form reset.", { { 'r', 0 } });
    // An empty key list registers the command without a default shortcut; it can still be invoked
    // by id.
    player(8250, "CMDID_BREAK_POINT_16", "BreakPoint 16", "Set BreakPoint 16 Beat.", {});
    player(8251, "CMDID_BREAK_POINT_32", "BreakPoint 32", "Set BreakPoint 32 Beat.", {});
    player(8252, "CMDID_BREAK_POINT_64", "BreakPoint 64", "Set BreakPoint 64 Beat.", {});
    player(8253, "CMDID_BREAK_POIN_IN", "BreakPoint IN", "Manual set BreakPoint in.", { { 'i', 0 } });
    player(8254, "CMDID_BREAK_POINT_OUT", "BreakPoint OUT", "Manual set BreakPoint out.", { { 'o', 0 } });
    player(8255, "CMDID_BREAK_POINT_CLEAR", "BreakPoint Clear", "Clear the BreakPoint", { { '.', 0 } });
    player(8256, "CMDID_LOOP_SET_EXIT", "Loop Set/Exit", "Loop set/exit", { { 'l', 0 } });
    player(8257, "CMDID_RELOOP", "Reloop", "Reloop", { { 'p', 0 } });
    player(8258, "CMDID_LOOP_X_HALF", "Loop x1/2", "Loop segment length to 1/2.", { { 'k', 0 } });
    player(8259, "CMDID_LOOP_X_2", "Loop x2", "Loop segment length to x2.", { { ';', 0 } });
    player(8260, "CMDID_LOOP_ATRIM", "A Trim", "Loop A trim.", { { 'i', ctrl } });
    player(8261, "CMDID_LOOP_BTRIM", "B Trim", "Loop B trim.", { { 'o', ctrl } });
    // The codes are listed one by one so that the loop below does not rely on the numeric pad
    // constants being consecutive.
    const int numberPad[] = { KP::numberPad1, KP::numberPad2, KP::numberPad3, KP::numberPad4,
                              KP::numberPad5, KP::numberPad6, KP::numberPad7, KP::numberPad8 };
    for (int n = 1; n <= 8; ++n)
    {
        const juce::String number(n);
        const int digit = '0' + n;
        const int pad = numberPad[n - 1];
        const juce::String startName = "CMDID_HOT_START_" + number;
        const juce::String clearName = startName + "_CLEAR";
        // Set and clear ids alternate, two per hot start point. For n = 3 this is 8262 + 4 = 8266
        // with the key 3 on the main row or the pad, and the line below gives 8267 with ctrl
        // added. The last pair, for n = 8, is 8276 and 8277, just before 8278.
        player(8262 + 2 * (n - 1), startName.toRawUTF8(), "Hot Start " + number,
               "Set hot start point " + number + ".", { { digit, 0 }, { pad, 0 } });
        player(8263 + 2 * (n - 1), clearName.toRawUTF8(), "Hot Start " + number + " clear",
               "Clear hot start point " + number + ".", { { digit, ctrl }, { pad, ctrl } });
    }
    player(8278, "CMDID_TAP", "TAP", "TAP.", { { 'b', 0 } });
    player(8279, "CMDID_TOGGLE_BEAT_POINT_ENABLE", "BeatPoint Enable/Disable", "Toggle BeatPoint enabled.",
           { { 'q', 0 } });
    const int functionKeys[] = { KP::F1Key, KP::F2Key, KP::F3Key, KP::F4Key };
    for (int n = 1; n <= 4; ++n)
    {
        const juce::String number(n);
        const juce::String name = "CMDID_PLAYER_LINK_SELECT_" + number;
        // n starts at 1, so the ids run from 8280 to 8283: player 1 is 8280 with ctrl+shift+F1,
        // player 4 is 8283 with ctrl+shift+F4.
        player(8279 + n, name.toRawUTF8(), "Player Link File Select Player" + number,
               "Player Link file select Player" + number, { { functionKeys[n - 1], ctrl | shift } });
    }
    player(8284, "CMDID_CHANGE_PAIN_FOCUS_NEXT", "Active Window Select", "Change pane focus to next.",
           { { KP::tabKey, 0 } });
    // Shift+tab goes backwards with the same menu text as 8284; only the description tells the two
    // apart.
    player(8285, "CMDID_CHANGE_PAIN_FOCUS_PREV", "Active Window Select", "Change pane focus to previous.",
           { { KP::tabKey, shift } });
    player(8286, "CMDID_CHANGE_PAIN_FOCUS_FREEWORD", "Freeword Window Select", "Change pane focus to Freeword.",
           { { 'f', ctrl } });

    undefined(8287);
    // The empty description is deliberate in the table's terms: these edit commands give the
    // manager a text but no description.
    enabledWhen(add(8288, "Delete All", {}, kEdit), Enable::tableCanProcessAll);
    enabledWhen(add(8289, "Delete Selected", {}, kEdit), Enable::tableCanDeleteSelectedMemo);
    undefined(8290);
    tickedWhen(add(8291, "On", {}, kEdit), Tick::autoAnalyzeOn);
    tickedWhen(add(8292, "Off", {}, kEdit), Tick::autoAnalyzeOff);
    undefined(8293);
    enabledWhen(add(8294, "Analyze All", {}, kEdit), Enable::tableCanProcessAll);
    enabledWhen(add(8295, "Analyze Selected", {}, kEdit), Enable::tableCanAnalyzeSelected);
    enabledWhen(same(8296, "Adjust Beat Point", kGeneral), Enable::waveformCanAdjustBeatPoint);

    auto numbered = [&same](CommandId id, int textNumber) -> CommandEntry& {
        // Passes an empty text to same, so the description follows the menu text and both come
        // from the numbered text when the command is looked up.
        auto& e = same(id, {}, kGeneral);
        e.text = Text::numbered;
        e.textNumber = textNumber;
        return e;
    };
    // The commands 8297 to 8302 look at the library tree. The six from 8304 repeat the same
    // conditions on the target tree, with literal instead of some numbered texts.
    enabledWhen(numbered(8297, 14), Enable::treeCanCreateCrate, kLibraryTreePane);
    enabledWhen(same(8298, "Delete Crate", kGeneral), Enable::treeCanDeleteCrate, kLibraryTreePane);
    enabledWhen(same(8299, "Rename Crate", kGeneral), Enable::treeCanRenameCrate, kLibraryTreePane);
    enabledWhen(numbered(8300, 31), Enable::treeCanCreatePlaylist, kLibraryTreePane);
    enabledWhen(same(8301, "Delete Playlist", kGeneral), Enable::treeCanDeletePlaylist, kLibraryTreePane);
    enabledWhen(same(8302, "Rename Playlist", kGeneral), Enable::treeCanRenamePlaylist, kLibraryTreePane);
    // Needs no pane parameter, because its condition reads the library tree directly after
    // checking that the library is not busy.
    enabledWhen(numbered(8303, 28), Enable::libraryITunesListImport);
    enabledWhen(same(8304, "Create New Crate", kGeneral), Enable::treeCanCreateCrate, kTargetTreePane);
    enabledWhen(same(8305, "Delete Crate", kGeneral), Enable::treeCanDeleteCrate, kTargetTreePane);
    enabledWhen(same(8306, "Rename Crate", kGeneral), Enable::treeCanRenameCrate, kTargetTreePane);
    enabledWhen(same(8307, "Create New Playlist", kGeneral), Enable::treeCanCreatePlaylist, kTargetTreePane);
    enabledWhen(same(8308, "Delete Playlist", kGeneral), Enable::treeCanDeletePlaylist, kTargetTreePane);
    enabledWhen(same(8309, "Rename Playlist", kGeneral), Enable::treeCanRenamePlaylist, kTargetTreePane);

    const char* const screens[] = { "Genre",    "BPM",      "Artist",   "Album",    "Keyword",
                                    "Crate Top", "Crate",   "Hotlist",  "History",  "Playlist Top",
                                    "Playlist", "Filelist", "FolderSearch Top", "FolderSearch" };
    // One command per screen, 8310 for "Genre" up to 8323 for "FolderSearch". The names are
    // matched to ids by position, so reordering the array would rename commands.
    for (int i = 0; i < 14; ++i)
        same(8310 + i, screens[i], kGeneral);
    // With n starting at 1, the updates take 8324 to 8327 and the link downs that follow take 8328
    // to 8331, which leaves 8332 free for the next entry.
    for (int n = 1; n <= 4; ++n)
        same(8323 + n, "PlayerLink Update " + juce::String(n), kGeneral);
    for (int n = 1; n <= 4; ++n)
        same(8327 + n, "PlayerLink Link Down " + juce::String(n), kGeneral);

    enabledWhen(same(8332, "Create Ordane Library Database", kFile), Enable::libraryNotBusy);
    enabledWhen(same(8333, "Update Ordane Library Database", kFile), Enable::libraryNotBusy);
    // These target commands depend on what the table shows, not on the selection in the target
    // tree.
    enabledWhen(same(8334, "Create Ordane Target Database", kFile), Enable::tableTargetListShown);
    enabledWhen(same(8335, "Import Target to Ordane Library", kFile), Enable::tableTargetListShown);
    enabledWhen(add(8336, "Add File to Selected Ordane Target...", "Add File to Selected Ordane Target.", kFile),
                Enable::tableTargetListShown);
    enabledWhen(add(8337, "Add Folder to Selected Ordane Target...", "Add Folder to Selected Ordane Target.", kFile),
                Enable::tableTargetListShown);
    enabledWhen(add(8338, "Import ODJ Vexmoor Database...", "Import ODJ Vexmoor Database.", kFile),
                Enable::libraryNotBusy);
    tickedWhen(add(8339, "On", {}, kEdit), Tick::autoBackupOn);
    tickedWhen(add(8340, "Off", {}, kEdit), Tick::autoBackupOff);
    add(8341, "read itunes", {}, kFile);
    enabledWhen(same(8342, "Disconnect Player", kGeneral), Enable::playersLinked);
    {
        // Placed before 8343 because table order is registration order. Lookups go by id and are
        // not affected by the swap.
        auto& e = add(8344, "Eject", {}, kFile);
        e.name = "CMDID_UNMOUNT_DRIVE";
        enabledWhen(e, Enable::targetRootSelected);
    }
    add(8343, "Eject", {}, kFile).name = "CMDID_UNMOUNT_DRIVE";
    same(8345, "Quit", kGeneral);

    // Checked in debug builds only. It catches an entry added or dropped without kNumCommands
    // being changed, but not an id that is used twice.
    jassert((int) t.size() == kNumCommands);
    return t;
}

const std::vector<CommandEntry>& commandTable()
{
    // Built on the first call and never changed afterwards, so pointers to entries, such as those
    // returned by findEntry, stay valid for the life of the program.
    static const std::vector<CommandEntry> table = buildCommandTable();
    return table;
}

// Returns null for an id outside the command range or one with no entry, so callers have to check
// the result.
const CommandEntry* findEntry(CommandId id)
{
    // Ids are contiguous: index the table by id once.
    static const auto index = [] {
        std::array<int, kLastCommandId - kFirstCommandId + 1> positions {};
        // Position 0 is a real entry, so -1 marks ids without one.
        positions.fill(-1);
        const auto& table = commandTable();
        // Needed because position and id offset differ where the table is out of numeric order:
        // 8198 has offset 6 but sits at position 5, and 8197 has offset 5 but sits at position 6.
        for (int i = 0; i < (int) table.size(); ++i)
            positions[(size_t) (table[(size_t) i].id - kFirstCommandId)] = i;
        return positions;
    }();

    // Has to come before the subtraction below, which would otherwise index outside the array.
    if (id < kFirstCommandId || id > kLastCommandId)
        return nullptr;
    const int position = index[(size_t) (id - kFirstCommandId)];
    return position < 0 ? nullptr : &commandTable()[(size_t) position];
}

// Resolves the text at each call instead of storing it in the table, which is built only once and
// could not follow a later change of the translations.
juce::String menuText(const CommandEntry& e)
{
    switch (e.text)
    {
        case Text::numbered:
            return InternationalString::getInstance()->get(e.textNumber);
        case Text::translated:
            return juce::translate(e.shortName);
        case Text::columnName:
            return MainMenuAndCommands::getColumnName(MainMenuAndCommands::getColumnIdOfCommand(e.id));
        case Text::literal:
            break;
    }
    return e.shortName;
}

// The selection of a tree pane: how many items are selected (all depths) and
// the type of the first.
struct TreeSelection
{
    int count = 0;
    int firstType = TreeItemType::none;
    // Borrowed from the tree view and not owned. Use it right after reading the selection, as a
    // change to the tree can delete the item.
    juce::TreeViewItem* first = nullptr;
};

// A null pane, a pane without a tree or a tree without a view all give the default result: count
// 0, type none and no item. The enable conditions then fail without further null checks.
TreeSelection readTreeSelection(juce::Component* pane)
{
    TreeSelection s;
    auto* treeComponent = getTreeViewComponent(pane);
    if (treeComponent == nullptr)
        return s;
    juce::TreeView* view = nullptr;
    // The view that owns the root item is preferred; the tree component's own view is used only
    // when there is no root or the root belongs to no view.
    if (auto* root = treeComponent->getRootItem())
        view = root->getOwnerView();
    if (view == nullptr)
        view = treeComponent->getTreeView();
    if (view == nullptr)
        return s;
    s.count = view->getNumSelectedItems();
    // Only the first item is examined. In a mixed selection the type says nothing about the
    // others.
    if (s.count > 0)
    {
        s.first = view->getSelectedItem(0);
        s.firstType = getTreeItemType(s.first);
    }
    return s;
}
} // namespace

//==============================================================================
MainMenuAndCommands* MainMenuAndCommands::asyncTarget = nullptr;

MainMenuAndCommands::MainMenuAndCommands()
{
    // The most recently constructed object receives the commands posted by invokeCommandAsync.
    asyncTarget = this;
}

MainMenuAndCommands::~MainMenuAndCommands()
{
    // Done first, so that the manager does not keep this object as its first target after it is
    // gone.
    detachCommandManager();
    // Cleared only if it still points here; a newer object may have taken over and must keep
    // receiving posted commands.
    if (asyncTarget == this)
        asyncTarget = nullptr;
}

// Can be called again with the same manager, which registers the commands once more, or with
// another one, in which case the old manager is released first.
void MainMenuAndCommands::attachCommandManager(juce::ApplicationCommandManager& manager)
{
    if (commandManager != nullptr && commandManager != &manager)
        detachCommandManager();
    commandManager = &manager;
    // The manager calls getAllCommands and then getCommandInfo for each id, so both already have
    // to work at this point, even with panes that do not exist yet.
    manager.registerAllCommandsForTarget(this);
    // Commands reach this target first whichever component has the keyboard
    // focus, and also when none has.
    manager.setFirstCommandTarget(this);
    // Lets the menu bar model follow the manager, so that menus are refreshed when command states
    // change.
    setApplicationCommandManagerToWatch(&manager);
}

void MainMenuAndCommands::detachCommandManager()
{
    if (commandManager == nullptr)
        return;
    // Stops watching while the pointer is still set; commandManager is cleared last because the
    // steps before it use it.
    setApplicationCommandManagerToWatch(nullptr);
    // Another target may have been installed since the attach, and that one must be left in place.
    if (commandManager->getFirstCommandTarget(0) == this)
        commandManager->setFirstCommandTarget(nullptr);
    commandManager = nullptr;
}

bool MainMenuAndCommands::invokeCommandNow(CommandId id)
{
    // The false argument makes the call synchronous, so the result says whether the command was
    // handled. Without a manager the command goes straight to this target, so invoking also works
    // before attaching.
    if (commandManager != nullptr)
        return commandManager->invokeDirectly(id, false);
    return invokeDirectly(id, false);
}

bool invokeCommandAsync(CommandId id)
{
    // Only the id is captured, and the target is read when the message runs. If the object has
    // been destroyed by then, the command is dropped. The returned value tells whether the message
    // was posted, not whether the command was handled.
    return juce::MessageManager::callAsync([id] {
        if (auto* target = MainMenuAndCommands::asyncTarget)
            target->invokeCommandNow(id);
    });
}

int MainMenuAndCommands::getColumnIdOfCommand(CommandId id) noexcept
{
    // Returns 0 for commands that do not belong to a column, so getCommandInfo can call it for any
    // id.
    if (id < CMDID_COLUMN_FIRST || id > CMDID_COLUMN_LAST)
        return 0;
    // The first column command gives TrackColumnId::title and the fifth gives title + 4, the
    // column named "BPM".
    return id - CMDID_COLUMN_FIRST + TrackColumnId::title;
}

juce::String MainMenuAndCommands::getColumnName(int columnId)
{
    // Keeps the array index below in range; a column id outside title to path yields an empty
    // string.
    if (columnId < TrackColumnId::title || columnId > TrackColumnId::path)
        return {};
    return kColumnNames[columnId - TrackColumnId::title];
}

juce::String MainMenuAndCommands::getCommandName(CommandId id)
{
    // Gives the constant name for debug output, not the menu text. It is empty both for an unknown
    // id and for a known command without a name.
    if (auto* e = findEntry(id))
        return e->name;
    return {};
}

//==============================================================================
juce::StringArray MainMenuAndCommands::getMenuBarNames()
{
    // The position of a name is the index given to menuLayout, so both have to be changed
    // together.
    return { "File", "Library", "View", "Setup", "Help" };
}

namespace
{
// One entry of a menu: a command item, a separator or a named sub-menu.
struct MenuEntry
{
    enum Kind
    {
        item,
        separator,
        subMenu
    };
    Kind kind = item;
    // The id is used by command items only, and name and items by sub-menus only.
    CommandId id = 0;
    // Points to a string literal and is not copied, so a temporary string must not be passed to
    // sub.
    const char* name = nullptr;
    std::vector<CommandId> items;
};

MenuEntry cmd(CommandId id) { return { MenuEntry::item, id, nullptr, {} }; }
MenuEntry sep() { return { MenuEntry::separator, 0, nullptr, {} }; }
MenuEntry sub(const char* name, std::vector<CommandId> items) { return { MenuEntry::subMenu, 0, name, std::move(items) }; }

// Includes both ends: range(8232, 8235) gives the four auto cue commands. If last is below first,
// the list is empty.
std::vector<CommandId> range(CommandId first, CommandId last)
{
    std::vector<CommandId> ids;
    for (CommandId id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

// Describes a menu as data, with sub-menus one level deep. A command left out here, such as 8338,
// is still registered and can be invoked by id. An index without a menu gives an empty list.
std::vector<MenuEntry> menuLayout(int index)
{
    switch (index)
    {
        case 0:
            return { cmd(8332), cmd(8333), sep(), cmd(8334), cmd(8335), sep(), cmd(8193), cmd(8194), sep(),
                     cmd(8336), cmd(8337), sep(), cmd(8199), cmd(8200), sep(), cmd(8196), cmd(8197), cmd(8198),
                     sep(), cmd(8345) };
        case 1:
            return { sub("Auto Backup to Ordane Library", { 8339, 8340 }),
                     sub("Ordane Library", range(8297, 8303)), sep(),
                     sub("Ordane Target", { 8304, 8305, 8306, 8307, 8308, 8309, 8344 }), sep(),
                     sub("Auto Analyze", { 8291, 8292 }), sub("Memo Data", { 8294, 8295, 8288, 8289 }) };
        case 2:
            // Takes the whole column range, so a column command added to that range appears here
            // without further change.
            return { cmd(8201), sep(), cmd(8202), cmd(8206),
                     sub("Show/Hide Columns", range(CMDID_COLUMN_FIRST, CMDID_COLUMN_LAST)),
                     sub("Waveform View", { 8223, 8224 }) };
        case 3:
            return { cmd(8205), sep(), sub("Snap to Beat Point", { 8226, 8227 }), sub("Beat Point", { 8230, 8231 }),
                     cmd(8296), sub("Analyze BPM", { 8228, 8229 }), sep(), sub("Auto Cue", range(8232, 8235)),
                     sep(), cmd(8195) };
        case 4:
            return { cmd(8236), cmd(8237) };
        default:
            return {};
    }
}
} // namespace

juce::PopupMenu MainMenuAndCommands::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    // Menu items are command items of the manager; without one there is
    // nothing to show.
    if (commandManager == nullptr)
        return menu;

    // Null before a main window is set; the menus then keep the default look.
    juce::LookAndFeel* lookAndFeel = mainWindow != nullptr ? &mainWindow->getMenuLookAndFeel() : nullptr;
    if (lookAndFeel != nullptr)
        menu.setLookAndFeel(lookAndFeel);

    for (const auto& entry : menuLayout(topLevelMenuIndex))
    {
        switch (entry.kind)
        {
            case MenuEntry::item:
                // The item takes its text, shortcut, enabled and ticked state from the manager,
                // and choosing it invokes the command.
                menu.addCommandItem(commandManager, entry.id);
                break;
            case MenuEntry::separator:
                // PopupMenu never starts with a separator nor doubles one.
                menu.addSeparator();
                break;
            case MenuEntry::subMenu:
            {
                juce::PopupMenu subMenu;
                // Set on each sub-menu as well, since it is a separate PopupMenu object.
                if (lookAndFeel != nullptr)
                    subMenu.setLookAndFeel(lookAndFeel);
                for (auto id : entry.items)
                    subMenu.addCommandItem(commandManager, id);
                menu.addSubMenu(entry.name, subMenu, true);
                break;
            }
        }
    }
    return menu;
}

// Nothing to do: every selectable item is a command item, which the manager invokes itself.
void MainMenuAndCommands::menuItemSelected(int, int) {}

//==============================================================================
juce::ApplicationCommandTarget* MainMenuAndCommands::getNextCommandTarget()
{
    // Ends the chain of targets here, so a command this object does not handle is not passed on.
    return nullptr;
}

void MainMenuAndCommands::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    // The order matters: the manager registers commands, and assigns their default keys, in the
    // order added here.
    for (const auto& e : commandTable())
        commands.add(e.id);
}

void MainMenuAndCommands::getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    // The caller may pass a copy of the registered information: start from
    // no keys so that they are never listed twice.
    result.defaultKeypresses.clear();

    const auto* e = findEntry(commandID);
    if (e == nullptr)
    {
        // An unknown id still gets complete information, but inactive, so it cannot be invoked.
        result.setInfo("Undefined", "Undefined Command", kGeneral, 0);
        result.setActive(false);
        return;
    }

    const auto text = menuText(*e);
    // setInfo replaces all flags with the 0 passed here, so the active and ticked states have to
    // be set after it, at the end of the method.
    result.setInfo(text, e->descriptionSameAsText ? text : e->description, e->category, 0);
    for (const auto& key : e->keys)
        result.addDefaultKeypress(key.code, juce::ModifierKeys(key.modifiers));

    // The panes are looked up afresh on every call.
    auto* table = [this]() -> TableViewComponent* {
        // A pane of another type gives null from the cast, just like a missing pane, and both
        // count as having no table.
        auto* container = dynamic_cast<TableViewContainerComponent*>(getComponent(kTableContainerPane));
        return container != nullptr ? container->getTable() : nullptr;
    }();
    auto* playerPanel = dynamic_cast<ODJAudioPlayerComponent*>(getComponent(kPlayerPanelPane));
    auto* strip = dynamic_cast<TitleAndSearchComponent*>(getComponent(kTitleAndSearchPane));
    // 0 for other commands; only the two column conditions use it.
    const int columnId = getColumnIdOfCommand(e->id);

    bool enabled = true;
    // JUCE asks for this state again before it performs a command, so a condition that fails
    // blocks the keyboard shortcut as well as the menu item.
    switch (e->enable)
    {
        case Enable::always: break;
        case Enable::never: enabled = false; break;
        case Enable::libraryNotBusy: enabled = ! isLibraryBusy(); break;
        case Enable::iTunesDialogExists: enabled = getComponent(kITunesDialogPane) != nullptr; break;
        case Enable::tableSelectionEditable: enabled = table != nullptr && table->isSelectionEditable(); break;
        case Enable::tableCanShowInExplorer: enabled = table != nullptr && table->canShowInExplorer(); break;
        case Enable::tableHasRows: enabled = table != nullptr && table->getNumRows() > 0; break;
        case Enable::viewModeSplitOrDual:
            // Without the strip there is no view mode to switch.
            enabled = strip != nullptr && (strip->getViewMode() == 3 || strip->getViewMode() == 4);
            break;
        case Enable::tableColumnAvailable: enabled = table != nullptr && table->isColumnAvailable(columnId); break;
        case Enable::tableCanProcessAll: enabled = table != nullptr && table->canProcessAllTracks(); break;
        case Enable::tableCanDeleteSelectedMemo: enabled = table != nullptr && table->canDeleteSelectedMemo(); break;
        case Enable::tableCanAnalyzeSelected: enabled = table != nullptr && table->canAnalyzeSelected(); break;
        case Enable::waveformCanAdjustBeatPoint:
        {
            // Needs both the player panel and its detail waveform, and either may be null.
            auto* detail = playerPanel != nullptr ? playerPanel->getDetailWaveformDisplay() : nullptr;
            enabled = detail != nullptr && detail->canAdjustBeatPoint();
            break;
        }
        case Enable::treeCanCreateCrate:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            // The type alone is not enough: the item also has to be a crate item that accepts a
            // sub-crate. With nothing selected the cast of null gives null and the command is
            // disabled.
            auto* crate = dynamic_cast<ODJTreeViewCrateItem*>(s.first);
            enabled = s.count == 1 && (s.firstType == TreeItemType::rootCrate || s.firstType == TreeItemType::crate)
                      && crate != nullptr && crate->canCreateSubCrate();
            break;
        }
        case Enable::treeCanDeleteCrate:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            // Deleting accepts several selected items, but only the first is checked to be a
            // crate. Renaming, below, requires exactly one.
            enabled = s.count >= 1 && s.firstType == TreeItemType::crate;
            break;
        }
        case Enable::treeCanRenameCrate:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            enabled = s.count == 1 && s.firstType == TreeItemType::crate;
            break;
        }
        case Enable::treeCanCreatePlaylist:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            // The root counts as well as a playlist, so a first playlist can be created where none
            // exists. Deleting and renaming accept playlists only.
            enabled = s.count == 1
                      && (s.firstType == TreeItemType::playlistRoot || s.firstType == TreeItemType::playlist);
            break;
        }
        case Enable::treeCanDeletePlaylist:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            enabled = s.count >= 1 && s.firstType == TreeItemType::playlist;
            break;
        }
        case Enable::treeCanRenamePlaylist:
        {
            const auto s = readTreeSelection(getComponent(e->enableParam));
            enabled = s.count == 1 && s.firstType == TreeItemType::playlist;
            break;
        }
        case Enable::libraryITunesListImport:
        {
            // Checked first, so the tree is not read while the library is busy.
            if (isLibraryBusy())
            {
                enabled = false;
                break;
            }
            const auto s = readTreeSelection(getComponent(kLibraryTreePane));
            enabled = s.count == 1 && s.firstType == TreeItemType::iTunesList;
            break;
        }
        case Enable::tableTargetListShown: enabled = table != nullptr && table->isTargetListShown(); break;
        case Enable::playersLinked: enabled = getLinkedPlayers(nullptr) > 0; break;
        case Enable::targetRootSelected:
        {
            const auto s = readTreeSelection(getComponent(kTargetTreePane));
            // Exactly one target root has to be selected; an item below it does not enable the
            // command.
            enabled = s.count == 1 && s.firstType == TreeItemType::targetRoot;
            break;
        }
    }

    bool ticked = false;
    switch (e->tick)
    {
        case Tick::never: break;
        case Tick::windowFullScreen: ticked = mainWindow != nullptr && mainWindow->isFullScreen(); break;
        case Tick::viewModeDual: ticked = strip != nullptr && strip->getViewMode() == 4; break;
        case Tick::tableColumnVisible: ticked = table != nullptr && table->isColumnVisible(columnId); break;
        // Both visibility ticks require the panel to exist. The Off tick is not the plain negation
        // of On, or a missing panel would show as switched off.
        case Tick::playerPanelVisible: ticked = playerPanel != nullptr && playerPanel->isVisible(); break;
        case Tick::playerPanelHidden: ticked = playerPanel != nullptr && ! playerPanel->isVisible(); break;
        case Tick::snapToBeatOn: ticked = playerPanel != nullptr && playerPanel->isBeatPointEffective(); break;
        case Tick::snapToBeatOff: ticked = playerPanel != nullptr && ! playerPanel->isBeatPointEffective(); break;
        case Tick::analyzeBpmOn: ticked = playerPanel != nullptr && playerPanel->isAnalyzeBpm(); break;
        case Tick::analyzeBpmOff: ticked = playerPanel != nullptr && ! playerPanel->isAnalyzeBpm(); break;
        case Tick::bpmAnalysisType:
            // A type that matches no entry's parameter leaves the whole group unticked.
            ticked = playerPanel != nullptr && playerPanel->getBpmAnalysisType() == e->tickParam;
            break;
        case Tick::autoCueType: ticked = playerPanel != nullptr && playerPanel->getAutoCueType() == e->tickParam; break;
        case Tick::autoAnalyzeOn: ticked = table != nullptr && table->isAutoAnalyzeOn(); break;
        case Tick::autoAnalyzeOff: ticked = table != nullptr && ! table->isAutoAnalyzeOn(); break;
        case Tick::autoBackupOn: ticked = table != nullptr && table->isAutoBackupOn(); break;
        case Tick::autoBackupOff: ticked = table != nullptr && ! table->isAutoBackupOn(); break;
    }

    // Set on every path through the switches, so no state is left over from a copy of earlier
    // information passed in by the caller.
    result.setActive(enabled);
    result.setTicked(ticked);
}

bool MainMenuAndCommands::perform(const InvocationInfo& info)
{
    // What each command does is the work of the command execution, which is
    // built separately; until then only the commands whose effect is to do
    // nothing are handled. Every other command reports "not handled", so the
    // framework treats it as such.
    switch (info.commandID)
    {
        case CMDID_TBD:
        case CMDID_TIME_MILLISECONDS:
        case CMDID_TIME_CD_FRAME:
            return true;
        default:
            return false;
    }
}
