#include "library/QdxSessionManager.h"

#include "kelta.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "link/NetworkFileDriver.h"
#include "platform/DebugOutput.h"
#include "qdx.h"

#include <cstring>

namespace
{
const std::array<QdxDatabaseKind, 4> kWorkKinds = {
    QdxDatabaseKind::ITunesWork,
    QdxDatabaseKind::MassStorageWork,
    QdxDatabaseKind::HotListWork,
    QdxDatabaseKind::SeratoWork,
};

void log(const juce::String& text) { ordane::platform::writeDebugOutput(text); }

// One driver record: the name, no init function, then the eleven functions
// in the order of the record's slots.
template <typename Mkdir, typename Rmdir, typename Create, typename Remove, typename Open, typename Close,
          typename Read, typename Write, typename Seek, typename IsExist, typename GetSize>
FileDriverEntry makeEntry(const char* name, Mkdir mkdirFn, Rmdir rmdirFn, Create createFn, Remove removeFn,
                          Open openFn, Close closeFn, Read readFn, Write writeFn, Seek seekFn, IsExist isExistFn,
                          GetSize getSizeFn)
{
    FileDriverEntry e {};
    std::strncpy(e.name, name, sizeof e.name - 1);
    e.init = nullptr;
    e.mkdir = mkdirFn;
    e.rmdir = rmdirFn;
    e.create = createFn;
    e.remove = removeFn;
    e.open = openFn;
    e.close = closeFn;
    e.read = readFn;
    e.write = writeFn;
    e.seek = seekFn;
    e.is_exist = isExistFn;
    e.get_size = getSizeFn;
    return e;
}

// The workspace folder of a kind below the library folder, with a trailing
// separator, as the controller takes it.
juce::String workspacePath(const juce::String& libraryFolder, QdxDatabaseKind kind)
{
    return libraryFolder + workspaceFolderName(kind) + juce::File::getSeparatorString();
}

//==============================================================================
// The one place where the session makes its application objects: each
// checks and completes the schema of its database on construction.
std::unique_ptr<QdxApplication> makeApplication(QdxController& controller, QdxDatabaseKind kind)
{
    return std::make_unique<QdxApplication>(controller, kind);
}
} // namespace

//==============================================================================
class QdxSessionManager::DriverRegistration
{
public:
    DriverRegistration()
    {
        if (registerFileDrivers() != 0)
            log("QDX.SES->registerFileDrivers: failure (QDX-ERR code " + juce::String(qdx_get_err()) + ")");
    }
    ~DriverRegistration() { unregisterFileDrivers(); }

    JUCE_DECLARE_NON_COPYABLE(DriverRegistration)
};

int QdxSessionManager::registerFileDrivers()
{
    // The network functions fail for every call until the player link's NFS
    // client can reach a player; they are registered all the same, so that a
    // workspace named with "fio_n" finds its driver and fails cleanly.
    const FileDriverEntry entries[2] = {
        makeEntry("fio", f_mkdir, f_rmdir, f_create, f_remove, f_open, f_close, f_read, f_write, f_seek,
                  f_is_exist, f_get_size),
        makeEntry("fio_n", nf_mkdir, nf_rmdir, nf_create, nf_remove, nf_open, nf_close, nf_read, nf_write,
                  nf_seek, nf_is_exist, nf_get_size),
    };
    return qdx_ini_drv(entries, 2);
}

void QdxSessionManager::unregisterFileDrivers() { qdx_tem_drv(); }

const std::array<QdxDatabaseKind, 4>& QdxSessionManager::workKinds() { return kWorkKinds; }

int QdxSessionManager::slotOf(QdxDatabaseKind kind)
{
    switch (kind)
    {
        case QdxDatabaseKind::Library: return 0;
        case QdxDatabaseKind::ITunesWork: return 1;
        case QdxDatabaseKind::MassStorageWork: return 2;
        case QdxDatabaseKind::HotListWork: return 3;
        case QdxDatabaseKind::SeratoWork: return 4;
        case QdxDatabaseKind::Target: break;
    }
    return -1;
}

QdxDatabaseKind QdxSessionManager::kindOfSlot(int slot)
{
    return slot == 0 ? QdxDatabaseKind::Library : kWorkKinds[static_cast<size_t>(slot - 1)];
}

//==============================================================================
QdxSessionManager::QdxSessionManager(const juce::String& folder)
{
    // A relative or empty text would put the databases into whatever folder
    // the program was started in. The file drivers are still registered:
    // target and player databases opened elsewhere rely on them.
    if (! juce::File::isAbsolutePath(folder))
    {
        driverRegistration = std::make_unique<DriverRegistration>();
        log("Failed creating folder for temporary databases!");
        log("QDX.SES->QdxSessionManager: no library folder (\"" + folder + "\"); no database is opened");
        return;
    }

    // 1. The library folder, ending with a separator.
    libraryFolder = juce::File(folder).getFullPathName();
    if (! libraryFolder.endsWith(juce::File::getSeparatorString()))
        libraryFolder += juce::File::getSeparatorString();

    // 2. Work databases never survive from one run to the next.
    deleteWorkDatabaseFolders();

    // 3. The library folder; a failure is only logged.
    const juce::File libraryDir(libraryFolder);
    if (! libraryDir.isDirectory() && ! libraryDir.createDirectory().wasOk())
        log("Failed creating folder for temporary databases!");

    // 4. The file drivers, registered for the session's lifetime.
    driverRegistration = std::make_unique<DriverRegistration>();

    // 5. The library controller restores from the backup when the last run
    // did not close the library, marks it open and opens (or creates) it;
    // each work controller then creates its empty workspace.
    controllers[0] = std::make_unique<QdxController>(workspacePath(libraryFolder, QdxDatabaseKind::Library), false, true);
    for (int slot = 1; slot < kNumDatabases; ++slot)
        controllers[static_cast<size_t>(slot)]
            = std::make_unique<QdxController>(workspacePath(libraryFolder, kindOfSlot(slot)), false, false);

    // 6. The application objects, library first; each completes its schema.
    for (int slot = 0; slot < kNumDatabases; ++slot)
        applications[static_cast<size_t>(slot)]
            = makeApplication(*controllers[static_cast<size_t>(slot)], kindOfSlot(slot));
}

QdxSessionManager::~QdxSessionManager()
{
    // 1. The application objects, in the order they were made.
    for (auto& application : applications)
        application.reset();

    // 2. The five workspaces.
    for (auto& controller : controllers)
        if (controller != nullptr)
            controller->closeWorkspace();

    // 3. The controllers; the library's makes the backup copy and marks the
    // clean close.
    for (auto& controller : controllers)
        controller.reset();

    // 4. The work databases.
    if (libraryFolder.isNotEmpty())
        deleteWorkDatabaseFolders();

    // 5. The drivers, last: every workspace above is closed by now.
    driverRegistration.reset();
}

QdxApplication* QdxSessionManager::getDatabase(QdxDatabaseKind kind) const
{
    const int slot = slotOf(kind);
    return slot < 0 ? nullptr : applications[static_cast<size_t>(slot)].get();
}

void QdxSessionManager::deleteWorkDatabaseFolders() const
{
    for (auto kind : kWorkKinds)
    {
        const juce::File folder(libraryFolder + workspaceFolderName(kind));
        if (folder.exists() && ! folder.deleteRecursively())
            log("QDX.SES->deleteWorkDatabase: cannot delete " + folder.getFullPathName());
    }
}
