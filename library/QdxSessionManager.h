#pragma once
// The process-wide owner of the program's databases.
//
// The main window makes one session manager for the library folder
// ("VADOZAZ2" under the system root) and deletes it at shutdown. It
// registers the two file drivers with the database library, owns the
// controllers and the QdxApplication objects of the library database and of
// the four work databases, hands the application objects out by kind, and at
// shutdown closes them, removes the work databases and unregisters the
// drivers. Target and player databases are not held here, but their
// workspaces rely on the drivers registered for the session's lifetime.
//
// The databases, each a folder below the library folder:
//   library            "qdxWork"            local, with backup   kind 0
//   iTunes work        "qdxTunesWork"       local, no backup     kind 2
//   mass-storage work  "qdxMassStrageWork"  local, no backup     kind 3
//   hotlist work       "qdxHotListWork"     local, no backup     kind 4
//   Serato work        "qdxSeratoWork"      local, no backup     kind 5
// Work databases never survive from one run to the next: they are deleted
// at start (what a crash left) and at shutdown.
//
// Construction and destruction run on the message thread; the objects handed
// out are used from any thread under the database lock of QdxController.
#include "library/QdxSchema.h"

#include <juce_core/juce_core.h>

#include <array>
#include <memory>

class QdxApplication;
class QdxController;

class QdxSessionManager
{
public:
    // `libraryFolder` is the library folder as a path of this system, with
    // or without a trailing separator. A text that is not an absolute path
    // (no library folder could be found) makes a session without databases:
    // nothing is written relative to the working folder, the failure is
    // logged and getDatabase gives none for every kind.
    explicit QdxSessionManager(const juce::String& libraryFolder);
    ~QdxSessionManager();

    // The database of kind 0 (library), 2 (iTunes work), 3 (mass-storage
    // work), 4 (hotlist work) or 5 (Serato work); none for kind 1 (targets
    // are not held here) and any other value.
    QdxApplication* getDatabase(QdxDatabaseKind kind) const;

    // The library folder, ending with a separator; empty for a session
    // without databases.
    const juce::String& getLibraryFolder() const { return libraryFolder; }

    // The kinds of the four work databases, in the order they are made.
    static const std::array<QdxDatabaseKind, 4>& workKinds();

    // Hands the database library the two file drivers: "fio" (the plain-file
    // functions of the file driver library) and "fio_n" (the network file
    // functions that reach databases on linked players). The library copies
    // the records. 0 / -1.
    static int registerFileDrivers();
    // Unregisters every driver (qdx_tem_drv).
    static void unregisterFileDrivers();

private:
    // Registers the drivers while it lives.
    class DriverRegistration;

    static constexpr int kNumDatabases = 5; // library + four work databases
    // Slot of a kind in the arrays below; -1 for kinds not held here.
    static int slotOf(QdxDatabaseKind kind);
    static QdxDatabaseKind kindOfSlot(int slot);

    void deleteWorkDatabaseFolders() const;

    juce::String libraryFolder;
    std::unique_ptr<DriverRegistration> driverRegistration;
    // Library, iTunes, mass storage, hotlist, Serato.
    std::array<std::unique_ptr<QdxController>, kNumDatabases> controllers;
    std::array<std::unique_ptr<QdxApplication>, kNumDatabases> applications;

    JUCE_DECLARE_NON_COPYABLE(QdxSessionManager)
};
