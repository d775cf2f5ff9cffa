#pragma once
// The numbers of the application commands (8192 to 8345). Every user action
// of the main window, and every request another subsystem makes of the user
// interface, is one of these commands; the main component is their target
// (MainMenuAndCommands).
#include <cstdint>

using CommandId = std::int32_t;

constexpr CommandId kFirstCommandId = 8192;
constexpr CommandId kLastCommandId = 8345;
// The number of commands the target offers.
constexpr int kNumCommands = 154;

// File, library and table commands.
constexpr CommandId CMDID_TBD = 8192;
constexpr CommandId CMDID_ADD_FILE_TO_LIBRARY = 8193;
constexpr CommandId CMDID_ADD_FOLDER_TO_LIBRARY = 8194;
constexpr CommandId CMDID_SELECT_ITUNES_LIBRARY = 8195;
constexpr CommandId CMDID_FILE_INFORMATION = 8196;
constexpr CommandId CMDID_RELOAD_FILE_INFO = 8197;
constexpr CommandId CMDID_SHOW_IN_EXPLORER = 8198;
constexpr CommandId CMDID_IMPORT_PLAYLIST = 8199;
constexpr CommandId CMDID_EXPORT_CSV = 8200;
constexpr CommandId CMDID_FULL_SCREEN = 8201;
constexpr CommandId CMDID_TREEVIEW_LAYOUT_VERTICAL = 8202;
constexpr CommandId CMDID_TIME_MILLISECONDS = 8203;
constexpr CommandId CMDID_TIME_CD_FRAME = 8204;
constexpr CommandId CMDID_AUDIO_CONFIGURATION = 8205;
constexpr CommandId CMDID_AUTO_SIZE_COLUMNS = 8206;
// Show/hide one table column: 8207 + (column id - 3) for the column ids 3
// (Title) to 18 (Path).
constexpr CommandId CMDID_COLUMN_FIRST = 8207;
constexpr CommandId CMDID_COLUMN_LAST = 8222;
constexpr CommandId CMDID_WAVEFORM_VIEW_ON = 8223;
constexpr CommandId CMDID_WAVEFORM_VIEW_OFF = 8224;
constexpr CommandId CMDID_WAVEFORM_VIEW_TOGGLE = 8225;
constexpr CommandId CMDID_SNAP_BEAT_POINT_ON = 8226;
constexpr CommandId CMDID_SNAP_BEAT_POINT_OFF = 8227;
constexpr CommandId CMDID_ANALYZE_BPM_ON = 8228;
constexpr CommandId CMDID_ANALYZE_BPM_OFF = 8229;
constexpr CommandId CMDID_BPM_MODE_AVERAGE = 8230;
constexpr CommandId CMDID_BPM_MODE_RAW = 8231;
constexpr CommandId CMDID_AUTO_CUE_OFF = 8232;
constexpr CommandId CMDID_AUTO_CUE_48DB = 8233;
constexpr CommandId CMDID_AUTO_CUE_54DB = 8234;
constexpr CommandId CMDID_AUTO_CUE_60DB = 8235;
constexpr CommandId CMDID_SITE_LINK = 8236;
constexpr CommandId CMDID_VERSION_INFO = 8237;
constexpr CommandId CMDID_ABOUT = 8238;

// Player commands.
constexpr CommandId CMDID_PLAY_PAUSE = 8239;
constexpr CommandId CMDID_CUE = 8240;
constexpr CommandId CMDID_CUE_SET = 8241;
constexpr CommandId CMDID_REW = 8242;
constexpr CommandId CMDID_FFW = 8243;
constexpr CommandId CMDID_TRACK_JUMP_PREV = 8244;
constexpr CommandId CMDID_TRACK_JUMP_NEXT = 8245;
constexpr CommandId CMDID_CHANGE_TIME_VIEW_ELAPSE_REMAIN = 8246;
constexpr CommandId CMDID_ZOOM_IN_HORIZON_WAVE_FORM_VIEW = 8247;
constexpr CommandId CMDID_ZOOM_OUT_HORIZON_WAVE_FORM_VIEW = 8248;
constexpr CommandId CMDID_ZOOM_RESET_HORIZON_WAVE_FORM_VIEW = 8249;
constexpr CommandId CMDID_BREAK_POINT_16 = 8250;
constexpr CommandId CMDID_BREAK_POINT_32 = 8251;
constexpr CommandId CMDID_BREAK_POINT_64 = 8252;
constexpr CommandId CMDID_BREAK_POIN_IN = 8253;
constexpr CommandId CMDID_BREAK_POINT_OUT = 8254;
constexpr CommandId CMDID_BREAK_POINT_CLEAR = 8255;
constexpr CommandId CMDID_LOOP_SET_EXIT = 8256;
constexpr CommandId CMDID_RELOOP = 8257;
constexpr CommandId CMDID_LOOP_X_HALF = 8258;
constexpr CommandId CMDID_LOOP_X_2 = 8259;
constexpr CommandId CMDID_LOOP_ATRIM = 8260;
constexpr CommandId CMDID_LOOP_BTRIM = 8261;
constexpr CommandId CMDID_HOT_START_1 = 8262;
constexpr CommandId CMDID_HOT_START_1_CLEAR = 8263;
constexpr CommandId CMDID_HOT_START_2 = 8264;
constexpr CommandId CMDID_HOT_START_2_CLEAR = 8265;
constexpr CommandId CMDID_HOT_START_3 = 8266;
constexpr CommandId CMDID_HOT_START_3_CLEAR = 8267;
constexpr CommandId CMDID_HOT_START_4 = 8268;
constexpr CommandId CMDID_HOT_START_4_CLEAR = 8269;
constexpr CommandId CMDID_HOT_START_5 = 8270;
constexpr CommandId CMDID_HOT_START_5_CLEAR = 8271;
constexpr CommandId CMDID_HOT_START_6 = 8272;
constexpr CommandId CMDID_HOT_START_6_CLEAR = 8273;
constexpr CommandId CMDID_HOT_START_7 = 8274;
constexpr CommandId CMDID_HOT_START_7_CLEAR = 8275;
constexpr CommandId CMDID_HOT_START_8 = 8276;
constexpr CommandId CMDID_HOT_START_8_CLEAR = 8277;
constexpr CommandId CMDID_TAP = 8278;
constexpr CommandId CMDID_TOGGLE_BEAT_POINT_ENABLE = 8279;
constexpr CommandId CMDID_PLAYER_LINK_SELECT_1 = 8280;
constexpr CommandId CMDID_PLAYER_LINK_SELECT_2 = 8281;
constexpr CommandId CMDID_PLAYER_LINK_SELECT_3 = 8282;
constexpr CommandId CMDID_PLAYER_LINK_SELECT_4 = 8283;
constexpr CommandId CMDID_CHANGE_PAIN_FOCUS_NEXT = 8284;
constexpr CommandId CMDID_CHANGE_PAIN_FOCUS_PREV = 8285;
constexpr CommandId CMDID_CHANGE_PAIN_FOCUS_FREEWORD = 8286;

// Memo data, analysis and tree commands (8287, 8290 and 8293 are undefined).
constexpr CommandId CMDID_DELETE_ALL_MEMO = 8288;
constexpr CommandId CMDID_DELETE_SELECTED_MEMO = 8289;
constexpr CommandId CMDID_AUTO_ANALYZE_ON = 8291;
constexpr CommandId CMDID_AUTO_ANALYZE_OFF = 8292;
constexpr CommandId CMDID_ANALYZE_ALL = 8294;
constexpr CommandId CMDID_ANALYZE_SELECTED = 8295;
constexpr CommandId CMDID_ADJUST_BEAT_POINT = 8296;
constexpr CommandId CMDID_LIBRARY_CREATE_CRATE = 8297;
constexpr CommandId CMDID_LIBRARY_DELETE_CRATE = 8298;
constexpr CommandId CMDID_LIBRARY_RENAME_CRATE = 8299;
constexpr CommandId CMDID_LIBRARY_CREATE_PLAYLIST = 8300;
constexpr CommandId CMDID_LIBRARY_DELETE_PLAYLIST = 8301;
constexpr CommandId CMDID_LIBRARY_RENAME_PLAYLIST = 8302;
constexpr CommandId CMDID_LIBRARY_IMPORT_ITUNES_PLAYLIST = 8303;
constexpr CommandId CMDID_TARGET_CREATE_CRATE = 8304;
constexpr CommandId CMDID_TARGET_DELETE_CRATE = 8305;
constexpr CommandId CMDID_TARGET_RENAME_CRATE = 8306;
constexpr CommandId CMDID_TARGET_CREATE_PLAYLIST = 8307;
constexpr CommandId CMDID_TARGET_DELETE_PLAYLIST = 8308;
constexpr CommandId CMDID_TARGET_RENAME_PLAYLIST = 8309;

// Screen requests of a linked player (8310 to 8323), in this order.
constexpr CommandId CMDID_SCREEN_GENRE = 8310;
constexpr CommandId CMDID_SCREEN_BPM = 8311;
constexpr CommandId CMDID_SCREEN_ARTIST = 8312;
constexpr CommandId CMDID_SCREEN_ALBUM = 8313;
constexpr CommandId CMDID_SCREEN_KEYWORD = 8314;
constexpr CommandId CMDID_SCREEN_CRATE_TOP = 8315;
constexpr CommandId CMDID_SCREEN_CRATE = 8316;
constexpr CommandId CMDID_SCREEN_HOTLIST = 8317;
constexpr CommandId CMDID_SCREEN_HISTORY = 8318;
constexpr CommandId CMDID_SCREEN_PLAYLIST_TOP = 8319;
constexpr CommandId CMDID_SCREEN_PLAYLIST = 8320;
constexpr CommandId CMDID_SCREEN_FILELIST = 8321;
constexpr CommandId CMDID_SCREEN_FOLDER_SEARCH_TOP = 8322;
constexpr CommandId CMDID_SCREEN_FOLDER_SEARCH = 8323;

// Link up or change of player n: 8323 + n; link down: 8327 + n (n = 1 to 4).
constexpr CommandId CMDID_PLAYER_LINK_UPDATE_1 = 8324;
constexpr CommandId CMDID_PLAYER_LINK_UPDATE_4 = 8327;
constexpr CommandId CMDID_PLAYER_LINK_DOWN_1 = 8328;
constexpr CommandId CMDID_PLAYER_LINK_DOWN_4 = 8331;

constexpr CommandId CMDID_CREATE_LIBRARY_DATABASE = 8332;
constexpr CommandId CMDID_UPDATE_LIBRARY_DATABASE = 8333;
constexpr CommandId CMDID_CREATE_TARGET_DATABASE = 8334;
constexpr CommandId CMDID_IMPORT_TARGET_TO_LIBRARY = 8335;
constexpr CommandId CMDID_ADD_FILE_TO_TARGET = 8336;
constexpr CommandId CMDID_ADD_FOLDER_TO_TARGET = 8337;
constexpr CommandId CMDID_IMPORT_VEXMOOR_DATABASE = 8338;
constexpr CommandId CMDID_AUTO_BACKUP_ON = 8339;
constexpr CommandId CMDID_AUTO_BACKUP_OFF = 8340;
constexpr CommandId CMDID_READ_ITUNES = 8341;
constexpr CommandId CMDID_DISCONNECT_PLAYER = 8342;
// Eject the target tree's first selected drive; 8344 does it only when
// exactly one target root is selected (the target tree's menu item).
constexpr CommandId CMDID_UNMOUNT_DRIVE = 8343;
constexpr CommandId CMDID_UNMOUNT_SELECTED_TARGET = 8344;
constexpr CommandId CMDID_QUIT = 8345;

// Invokes a command later on the message thread through the main
// component's command manager, as a menu item would: a command that is
// disabled by then is not performed. Callable from any thread; the tree
// pop-up menus, the start-up prompt, the player link and the player group
// use it. False when the message queue refused the request.
bool invokeCommandAsync(CommandId id);
