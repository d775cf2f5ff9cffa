#pragma once
// Backup and restore of the library database.
//
// The library database lives in the workspace folder "qdxWork" of the
// library folder. After every successful flush, reopen and clean close, the
// whole folder is copied to the backup folder "qdxSub"; the open-state file
// "info.ordbk" holds 1 while the library is open and 0 after a clean close.
// When a start finds the state 1, the last run ended without closing the
// database, and the workspace is replaced by the backup before it is opened.
//
// Crash safety
// - A backup is copied into "qdxSub.tmp", every file and folder of it is
//   synced, and a manifest ("ordbk.complete": the name, size and hash of
//   every file) is written into it last. Only then is it swapped in for
//   "qdxSub" (an atomic exchange of the two folders where the file system
//   can do it, else two renames), and the previous copy loses its manifest
//   (synced) before it is removed, so that a crash during its removal never
//   leaves a complete older copy that could be taken for the backup. So
//   "qdxSub" always holds a complete copy or nothing: a crash during the
//   copy leaves the previous backup in place.
// - A restore uses only a complete backup (its manifest is present and every
//   file checks against it), copies it into "qdxWork.tmp", syncs it and swaps
//   it in for "qdxWork" the same way. A crash during a restore leaves the
//   state 1, so the next start restores again.
// - The open-state file reads as either the old or the new value: a file
//   that holds its four bytes gets them rewritten in place (one aligned
//   write inside the first sector) and data-synced; a missing or shorter
//   file is written through a synced temporary file and a rename.
// - recoverInterruptedSwaps, run at start before anything else, puts back a
//   folder that a crash left renamed between the two renames of a swap and
//   removes the temporary folders.
//
// Every file operation of this unit runs inside controller operations under
// the database lock, or during the library controller's construction before
// any other database work; the one exception is the removal of a replaced
// backup copy, which touches only that copy's own folder and which every
// later operation of the same BackupManager waits for.
#include <juce_core/juce_core.h>

#include <cstdint>
#include <thread>
#include <vector>

class BackupManager
{
public:
    // `rootFolder` is the library folder that holds "qdxWork".
    explicit BackupManager(const juce::File& rootFolder);
    // Waits for the removal of a replaced backup copy that is still under
    // way (see backup()); touches no other file.
    ~BackupManager();

    // Copies the workspace folder to the backup folder (see above). True
    // when the copy replaced the previous backup, or when there is no
    // workspace folder to copy or it shows no file or folder at all
    // (nothing happens then, logged for a folder). A failed copy is
    // logged, removed again and leaves the previous backup as it was.
    // A backup that already equals the workspace is kept as it is (true):
    // its manifest lists exactly the workspace's files at their sizes, no
    // workspace file was modified or changed since the manifest was written
    // and no backup file after it (times of the file system; a change within
    // the clock tick of the manifest's write counts as a change, and a
    // manifest whose time lies ahead of the clock, which was set back since,
    // never shows a backup as current). The files
    // of a copy are copied by up to four threads at once. The replaced copy
    // is removed on a thread of its own after backup() returns; the next
    // backup, restore, recoverInterruptedSwaps or the destructor waits for
    // that removal before anything else.
    bool backup();

    // Whether this run keeps the backup as it is whatever happens: a restore
    // of a complete backup failed, so the backup still holds the library the
    // workspace should have been (backup() then copies nothing and answers
    // false, and the owner leaves the open state at 1 so that the next start
    // restores it again).
    bool isBackupHeld() const { return backupHeld; }
    // Holds the backup for the rest of this run (as a failed restore does),
    // `because` the backup is the last good copy of the library; logged with
    // the reason, which the log line of each refused copy repeats. Without a
    // reason: the workspace could not be closed cleanly, so its files may be
    // inconsistent. Nothing changes when the backup is held already.
    void holdBackup(const juce::String& because = {});

    // A workspace file as the file system showed it.
    struct FileStamp
    {
        std::string path;
        uint64_t inode;
        int64_t size, modifiedNs, changedNs;
        bool operator==(const FileStamp&) const = default;
    };

    // Replaces the workspace folder by a complete backup. True when it did;
    // false when there is no complete backup (nothing changes) or the copy
    // failed (the workspace folder stays as it was). Logged.
    bool restore();

    // The number in the open-state file: 0 when it does not exist; bytes the
    // file lacks read as 0.
    int32_t readOpenState() const;
    // Writes the number into the first four bytes of the open-state file,
    // keeping any bytes after them; creates the file and its folders when
    // missing. False (and logged) when it could not be written.
    bool writeOpenState(int32_t value);

    // Whether the backup folder holds a complete copy: its manifest is there
    // and every file it lists exists with the listed size.
    bool hasCompleteBackup() const;

    // Undoes what a crash left half-way through a swap of folders (see
    // above). Run once at start before the open state is read.
    void recoverInterruptedSwaps();

    const juce::File& getRootFolder() const { return rootFolder; }
    const juce::File& getOpenStateFile() const { return openStateFile; }
    const juce::File& getWorkspaceFolder() const { return workspaceFolder; }
    const juce::File& getBackupFolder() const { return backupFolder; }

    // Name of the manifest file inside the backup folder.
    static const char* manifestName();

    // Test seam: the steps at which a copy, a swap or a removal writes to the
    // file system. A hook set here is called before each of them; crash tests
    // end the process from it.
    enum class Step
    {
        WriteData,   // one chunk of a file copy
        SyncFile,    // the sync of one copied file
        WriteMarker, // the manifest of a backup
        Rename,      // one rename of a swap
        Remove,      // removal of a replaced folder
    };
    using StepHook = void (*)(Step);
    static void setStepHook(StepHook hook);

private:
    // Waits for the removal of a replaced backup copy, when one runs.
    void finishRemoval();

    juce::File rootFolder;
    juce::File openStateFile;
    juce::File workspaceFolder;
    juce::File backupFolder;
    std::thread removal;

    // The workspace's files when the backup last equalled them (after a copy,
    // or a check that found it current); empty before the first in this run.
    // A later check keeps the backup only when every file still stands
    // exactly so, since times alone mislead once the clock is set back.
    std::vector<FileStamp> lastSeen;
    bool backupHeld = false;
    // Why the backup is held, for the log line of each refused copy.
    juce::String heldBecause;

    JUCE_DECLARE_NON_COPYABLE(BackupManager)
};

// Moves a folder that cannot be used out of the way, to a sibling named
// "<name>.broken-<date>-<time>" (numbered when that exists). The new
// location, or juce::File() when it could not be moved (logged).
juce::File moveFolderAside(const juce::File& folder);

// Deletes the collection folders ".CRATE", ".PLAYLIST", ".HISTORY" and
// ".RECENT" below the library folder with all their contents, each when it
// exists. (Emptying the crate and playlist roots of the library tree belongs
// to the tree and is done by its owner.)
void clearCollectionFolders(const juce::File& rootFolder);
