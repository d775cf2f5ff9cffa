// Windows-style paths: the mount table reader, the removable-device test over
// a sysfs-like folder, the drive letter map and the path codec.
#include <unistd.h>
#include "platform/SystemPaths.h"
#include "platform/WindowsPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace ordane::platform;

namespace
{
// A mount table in the format of /proc/self/mountinfo. Volumes whose source is
// a /dev/sd device count as removable in these tests.
juce::String mountLine(int id, const juce::String& device, const juce::String& mountPoint, const juce::String& source,
                       const juce::String& fsType = "vfat")
{
    return juce::String(id) + " 1 " + device + " / " + mountPoint + " rw,nosuid shared:" + juce::String(id) + " - "
           + fsType + " " + source + " rw\n";
}

const juce::String kBaseTable = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
                                "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                                "30 1 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw\n";

bool removableBySource(const MountEntry& entry)
{
    return entry.source.startsWith("/dev/sd");
}

// A drive map over a mount table that the test changes at will.
struct MapFixture
{
    juce::String table = kBaseTable;
    juce::File systemRoot { "/home/tester" };
    std::unique_ptr<DriveMap> map;

    MapFixture() { make(); }
    void make()
    {
        map = std::make_unique<DriveMap>([this] { return table; }, removableBySource, [this] { return systemRoot; });
    }
    void setVolumes(std::initializer_list<juce::String> mountPoints)
    {
        table = kBaseTable;
        int id = 100;
        for (const auto& mp : mountPoints)
        {
            table << mountLine(id, "8:" + juce::String(id), mp.replace(" ", "\\040"), "/dev/sd" + juce::String(id));
            ++id;
        }
        map->refresh();
    }
    juce::String letters()
    {
        juce::String s;
        for (const auto& d : map->getDrives())
            s << juce::String::charToString(d.letter) << "=" << d.root.getFullPathName() << ";";
        return s;
    }
};
} // namespace

//==============================================================================
TEST(MountTable, UnescapesOctalEscapesOnly)
{
    struct Case
    {
        const char* in;
        juce::String expected;
    };
    const Case cases[] = {
        { "/media/u/My\\040Stick", "/media/u/My Stick" },
        { "a\\011b\\012c", "a\tb\nc" },
        { "back\\134slash", "back\\slash" },
        { "\\303\\234ber", juce::String::fromUTF8("\xc3\x9c" "ber") }, // escaped UTF-8 bytes
        { "it\\047s\\170", "it'sx" },                                  // 7 is an octal digit too
        { "trail\\04", "trail\\04" },                                  // too short: kept
        { "big\\400", "big\\400" },                                    // not one byte: kept
        { "\\x41", "\\x41" },
        { "plain", "plain" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescapeMountField(juce::String::fromUTF8(c.in)), c.expected) << c.in;
}

TEST(MountTable, ParsesFieldsAndSkipsMalformedLines)
{
    const auto text = juce::String::fromUTF8(
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "40 1 8:17 / /media/u/My\\040Stick rw shared:9 master:3 - vfat /dev/sdb1 rw\n"
        "41 1 8:33 /sub /run/media/u/back\\134slash rw - exfat /dev/sdc1 rw\n"
        "garbage line\n"
        "x 1 8:1 / /bad rw - ext4 /dev/sda1 rw\n"          // id not a number
        "42 1 8:1 / /no/separator rw shared:1 ext4 /dev/sda1\n" // no "-"
        "43 1 8:1 / relative rw - ext4 /dev/sda1 rw\n"       // mount point not absolute
        "44 1 8:49 / /media/u/" "\xe6\x97\xa5\xe6\x9c\xac" " rw - vfat /dev/sdd1 rw");
    const auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(entries[0].mountId, 36);
    EXPECT_EQ(entries[0].parentId, 35);
    EXPECT_EQ(entries[0].device, "98:0");
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt2");
    EXPECT_EQ(entries[0].fsType, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");

    EXPECT_EQ(entries[1].mountPoint, "/media/u/My Stick"); // two optional fields before "-"
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].root, "/sub");
    EXPECT_EQ(entries[2].mountPoint, "/run/media/u/back\\slash");
    EXPECT_EQ(entries[2].fsType, "exfat");
    EXPECT_EQ(entries[3].mountPoint, juce::String::fromUTF8("/media/u/\xe6\x97\xa5\xe6\x9c\xac")); // last line, no line feed
}

// A line may end at the file-system type: its entry has no source, also
// after a line that had one.
TEST(MountTable, LineEndingAtTheTypeHasNoSource)
{
    const auto entries = parseMountInfo("50 1 8:1 / /a rw shared:1 - ext4 /dev/sda1 rw\n"
                                        "51 1 8:2 / /b rw shared:2 - vfat\n"
                                        "52 1 8:3 / /c rw - tmpfs");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].source, "/dev/sda1");
    for (size_t i = 1; i < entries.size(); ++i)
    {
        EXPECT_TRUE(entries[i].source.isEmpty()) << entries[i].mountPoint;
        EXPECT_FALSE(entries[i].fsType.isEmpty()) << entries[i].mountPoint;
    }
}

TEST(MountTable, SystemTableHasTheRootMount)
{
    bool hasRoot = false;
    for (const auto& e : parseMountInfo(readSystemMountInfo()))
        hasRoot = hasRoot || e.mountPoint == "/";
    EXPECT_TRUE(hasRoot);
}

//==============================================================================
// A folder laid out like /sys: devices below controllers, /sys/dev/block
// links to them.
TEST(RemovableDevices, JudgedFromSysfsLayout)
{
    namespace fs = std::filesystem;
    const auto tempRoot = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getNonexistentChildFile("ordane_sysfs" + juce::String(static_cast<int>(::getpid())), "", false);
    ASSERT_TRUE(tempRoot.createDirectory());
    const fs::path sys(tempRoot.getFullPathName().toStdString());
    const auto asFile = [](const fs::path& p) { return juce::File(juce::String(p.string())); };

    const auto makeDevice = [&](const std::string& path, const char* removable, bool partition) {
        fs::create_directories(sys / path);
        if (removable != nullptr)
            asFile(sys / path / "removable").replaceWithText(removable);
        if (partition)
            asFile(sys / path / "partition").replaceWithText("1\n");
    };
    // A USB stick's partition (the stick itself says removable 0, as many do).
    makeDevice("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb", "0\n", false);
    makeDevice("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1", nullptr, true);
    // A card reader on the internal bus: the disk says removable 1.
    makeDevice("devices/platform/reader/block/sdc", "1\n", false);
    makeDevice("devices/platform/reader/block/sdc/sdc1", nullptr, true);
    // The internal disk.
    makeDevice("devices/pci0000:00/0000:00:17.0/ata1/block/sda", "0\n", false);
    makeDevice("devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda2", nullptr, true);
    // A device whose path merely contains "usb" in another name.
    makeDevice("devices/platform/usbless/block/sde", "0\n", false);
    // A folder named "usb" without a bus number is no controller either.
    makeDevice("devices/platform/usb/block/sdf", "0\n", false);

    fs::create_directories(sys / "dev/block");
    const auto link = [&](const char* number, const std::string& target) {
        fs::create_directory_symlink(fs::path("../..") / target, sys / "dev/block" / number);
    };
    link("8:17", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1");
    link("8:33", "devices/platform/reader/block/sdc/sdc1");
    link("8:2", "devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda2");
    link("8:64", "devices/platform/usbless/block/sde");
    link("8:80", "devices/platform/usb/block/sdf");
    // Entries named like half a device number lead to the stick as well: the
    // name alone must refuse them.
    link("8:", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1");
    link(":17", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1");

    const auto devBlock = asFile(sys / "dev/block");
    struct Case
    {
        const char* device;
        bool removable;
    };
    const Case cases[] = {
        { "8:17", true }, { "8:33", true }, { "8:2", false }, { "8:64", false }, { "8:80", false },
        { "0:25", false },          // tmpfs: not in the folder
        { "../../devices", false }, // not a device number
        { "8:", false },            // no minor number
        { ":17", false },           // no major number
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRemovableBlockDevice(devBlock, c.device), c.removable) << c.device;

    tempRoot.deleteRecursively();
}

//==============================================================================
TEST(DriveMap, SystemRootIsDriveC)
{
    MapFixture f;
    EXPECT_EQ(f.letters(), "C=/home/tester;");
    EXPECT_EQ(f.map->toWindowsPath(f.systemRoot), "C:\\");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/home/tester/VADOZAZ2/a b.mp3")), "C:\\VADOZAZ2\\a b.mp3");
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/home/tester/x")), 'C');
    EXPECT_EQ(f.map->getDriveRoot(juce::File("/home/tester/x/y")), f.systemRoot);
    // A sibling whose name starts like the root is not on C.
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/home/tester2/a")), "");

    // The system root follows its source.
    f.systemRoot = juce::File("/srv/root");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/srv/root/VADOZAZ2")), "C:\\VADOZAZ2");
}

TEST(DriveMap, RemovableVolumesGetLettersInMountPointOrder)
{
    MapFixture f;
    f.table = kBaseTable + mountLine(50, "8:17", "/media/tester/ZED", "/dev/sdb1")
              + mountLine(51, "8:33", "/media/tester/My\\040Stick", "/dev/sdc1")
              + mountLine(52, "8:49", "/media/tester/ALPHA", "/dev/sdd1")
              + mountLine(53, "0:40", "/mnt/nfs", "server:/x", "nfs4"); // not removable
    f.map->refresh();
    EXPECT_EQ(f.letters(), "C=/home/tester;D=/media/tester/ALPHA;E=/media/tester/My Stick;F=/media/tester/ZED;");

    // The same volumes listed in another order get the same letters.
    MapFixture g;
    g.table = kBaseTable + mountLine(52, "8:49", "/media/tester/ALPHA", "/dev/sdd1")
              + mountLine(50, "8:17", "/media/tester/ZED", "/dev/sdb1")
              + mountLine(51, "8:33", "/media/tester/My\\040Stick", "/dev/sdc1");
    g.map->refresh();
    EXPECT_EQ(g.letters(), f.letters());

    EXPECT_EQ(f.map->toWindowsPath(juce::File("/media/tester/My Stick/VADOZAZ2/t.mp3")), "E:\\VADOZAZ2\\t.mp3");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/mnt/nfs/a")), "");
}

TEST(DriveMap, LettersStayWithTheirMountPointForTheRun)
{
    MapFixture f;
    f.setVolumes({ "/media/t/A", "/media/t/B", "/media/t/C" });
    EXPECT_EQ(f.letters(), "C=/home/tester;D=/media/t/A;E=/media/t/B;F=/media/t/C;");

    // A leaves: the others keep their letters, and a newcomer does not take D.
    f.setVolumes({ "/media/t/B", "/media/t/C", "/media/t/N" });
    EXPECT_EQ(f.letters(), "C=/home/tester;E=/media/t/B;F=/media/t/C;G=/media/t/N;");
    EXPECT_EQ(f.map->getDriveRootOfLetter('D'), juce::File());
    EXPECT_EQ(f.map->fromWindowsPath("D:\\x"), juce::File());

    // A comes back on D.
    f.setVolumes({ "/media/t/A", "/media/t/N" });
    EXPECT_EQ(f.letters(), "C=/home/tester;D=/media/t/A;G=/media/t/N;");
}

TEST(DriveMap, LettersOfGoneVolumesAreReusedOnlyWhenAllAreTaken)
{
    MapFixture f;
    juce::StringArray points;
    for (int i = 0; i < 23; ++i)
        points.add("/media/v/" + juce::String(i).paddedLeft('0', 2));
    f.table = kBaseTable;
    for (int i = 0; i < points.size(); ++i)
        f.table << mountLine(100 + i, "8:" + juce::String(i), points[i], "/dev/sd" + juce::String(i));
    f.map->refresh();
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/00")), 'D');
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/22")), 'Z');
    // The last letter reads back like any other, in either case.
    const juce::File lastRoot(points[22]);
    EXPECT_EQ(f.map->getDriveRootOfLetter('z'), lastRoot);
    EXPECT_EQ(f.map->fromWindowsPath("Z:\\VADOZAZ2\\a.mp3"), lastRoot.getChildFile("VADOZAZ2/a.mp3"));
    EXPECT_EQ(f.map->fromWindowsPath("z:\\a.mp3"), lastRoot.getChildFile("a.mp3"));
    EXPECT_EQ(f.map->fromExportName("/Z/VADOZAZ2"), lastRoot.getChildFile("VADOZAZ2"));

    // A 24th volume finds no letter while all 23 are mounted.
    auto full = f.table + mountLine(200, "8:200", "/media/v/extra", "/dev/sdx");
    f.table = full;
    f.map->refresh();
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/extra/a")), 0);

    // Once volume 05 (letter I) is gone, the newcomer takes I over.
    f.table = full.replace(mountLine(105, "8:5", points[5], "/dev/sd5"), "");
    f.map->refresh();
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/extra/a")), 'I');
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/06")), 'J');

    // The last letter is taken over like any other: once volume 22 (Z) is
    // gone as well, a second newcomer gets Z.
    f.table = f.table.replace(mountLine(122, "8:22", points[22], "/dev/sd22"), "")
              + mountLine(201, "8:201", "/media/v/second", "/dev/sdy");
    f.map->refresh();
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/second/a")), 'Z');
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/v/extra/a")), 'I');
}

TEST(DriveMap, TheDeepestDriveHoldsAPath)
{
    MapFixture f;
    // A stick mounted inside the home folder, and a system root on a stick.
    f.setVolumes({ "/home/tester/stick", "/media/t/BIG" });
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/home/tester/stick/a")), "D:\\a");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/home/tester/stickers/a")), "C:\\stickers\\a");

    f.systemRoot = juce::File("/media/t/BIG/home");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/media/t/BIG/home/VADOZAZ2")), "C:\\VADOZAZ2");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/media/t/BIG/other")), "E:\\other");

    // A system root that is itself a removable volume's mount point: its
    // paths stay on C, as they were stored.
    f.systemRoot = juce::File("/media/t/BIG");
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/media/t/BIG/VADOZAZ2")), "C:\\VADOZAZ2");
    EXPECT_EQ(f.map->getDriveLetter(juce::File("/media/t/BIG")), 'C');
}

TEST(DriveMap, HiddenMountsAndPathsOutsideEveryDrive)
{
    MapFixture f;
    // The stick at /media/t/S was mounted over by a network file system.
    f.table = kBaseTable + mountLine(60, "8:17", "/media/t/S", "/dev/sdb1")
              + mountLine(61, "0:50", "/media/t/S", "server:/s", "nfs4");
    f.map->refresh();
    EXPECT_EQ(f.letters(), "C=/home/tester;");

    for (const char* outside : { "/opt/music/a.mp3", "/tmp", "/", "/media/t/S/x" })
    {
        const juce::File file(outside);
        EXPECT_EQ(f.map->getDriveLetter(file), 0) << outside;
        EXPECT_EQ(f.map->getDriveRoot(file), juce::File()) << outside;
        EXPECT_EQ(f.map->toWindowsPath(file), "") << outside;
        EXPECT_EQ(f.map->toPathWithoutDrive(file), "") << outside;
        EXPECT_EQ(f.map->toExportName(file), "") << outside;
    }
    EXPECT_EQ(f.map->toWindowsPath(juce::File()), "");
}

TEST(DriveMap, WindowsPathsReadBack)
{
    MapFixture f;
    f.setVolumes({ "/media/t/My Stick" }); // D
    const juce::File stick("/media/t/My Stick");
    const juce::File onStick("/media/t/My Stick/VADOZAZ2/x.mp3");
    struct Case
    {
        const char* text;
        juce::File relativeTo;
        juce::File expected;
    };
    const Case cases[] = {
        { "D:\\VADOZAZ2\\x.mp3", {}, onStick },
        { "d:\\VADOZAZ2\\x.mp3", {}, onStick },  // letters in either case
        { "D:/VADOZAZ2/x.mp3", {}, onStick },    // "/" separates too
        { "D:\\\\VADOZAZ2\\.\\x.mp3", {}, onStick },
        { "D:\\VADOZAZ2\\sub\\..\\x.mp3", {}, onStick },
        { "D:\\..\\..\\etc\\passwd", {}, juce::File("/media/t/My Stick/etc/passwd") }, // never above the root
        { "D:", {}, stick },
        { "D:\\", {}, stick },
        { "C:\\VADOZAZ2", {}, juce::File("/home/tester/VADOZAZ2") },
        { "C:\\vadozaz2", {}, juce::File("/home/tester/vadozaz2") }, // names keep their case
        { "C:\\~\\x", {}, juce::File("/home/tester/~/x") },          // "~" is a name, not the home folder
        { "VADOZAZ2\\x.mp3", juce::File("/media/t/My Stick/a/b"), onStick }, // relative to a drive
        { "\\VADOZAZ2\\x.mp3", juce::File("/media/t/My Stick"), onStick },
        { "VADOZAZ2\\x.mp3", juce::File("/home/tester/q"), juce::File("/home/tester/VADOZAZ2/x.mp3") },
        { "VADOZAZ2\\x.mp3", {}, {} },                      // relative, no drive given
        { "VADOZAZ2\\x.mp3", juce::File("/opt/x"), {} },    // relative to a path on no drive
        { "E:\\x", {}, {} },                                // no such drive
        { "1:\\x", {}, {} },
        { "\\\\server\\share\\x", {}, {} },                  // UNC
        { "\\\\server\\share\\x", juce::File("/media/t/My Stick/a"), {} }, // UNC, also relative to a drive
        { "//server/share/x", juce::File("/media/t/My Stick/a"), {} },
        { "\\/server/share/x", juce::File("/media/t/My Stick/a"), {} }, // UNC with mixed separators
        { "/\\server\\share\\x", juce::File("/media/t/My Stick/a"), {} },
        { "", {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.map->fromWindowsPath(c.text, c.relativeTo).getFullPathName(), c.expected.getFullPathName())
            << c.text;
}

TEST(DriveMap, RoundTrips)
{
    MapFixture f;
    f.setVolumes({ "/media/t/A B", "/run/media/t/C" }); // D, E
    const char* files[] = {
        "/home/tester",
        "/home/tester/VADOZAZ2/ODJ_MUSIC/R/The Rivers/Unknown Album/01 Help_.mp3",
        "/home/tester/Music/Ünïcode 日本語.mp3",
        "/home/tester/odd/a:b*c?.mp3", // names Windows would refuse still pass through
        "/media/t/A B",
        "/media/t/A B/VADOZAZ2/Crate/x.odjc",
        "/run/media/t/C/.hidden",
    };
    for (const char* path : files)
    {
        const juce::File file(juce::String::fromUTF8(path));
        const auto windows = f.map->toWindowsPath(file);
        ASSERT_TRUE(windows.isNotEmpty()) << path;
        EXPECT_EQ(f.map->fromWindowsPath(windows), file) << path;
        const auto exportName = f.map->toExportName(file);
        EXPECT_EQ(f.map->fromExportName(exportName), file) << path;
        // The path without its drive reads back against any file on the drive.
        if (file != f.map->getDriveRoot(file))
        {
            EXPECT_EQ(f.map->fromWindowsPath(f.map->toPathWithoutDrive(file), f.map->getDriveRoot(file)), file) << path;
        }
    }

    // A Linux name holding "\" would read back as two names: it has no
    // Windows form.
    EXPECT_EQ(f.map->toWindowsPath(juce::File("/home/tester/back\\slash.mp3")), "");
    EXPECT_EQ(f.map->toPathWithoutDrive(juce::File("/media/t/A B/x/y")), "x\\y");
    EXPECT_EQ(f.map->toPathWithoutDrive(juce::File("/media/t/A B")), "");
}

TEST(DriveMap, ExportNames)
{
    MapFixture f;
    f.setVolumes({ "/media/t/S" }); // D
    EXPECT_EQ(f.map->toExportName(juce::File("/home/tester/VADOZAZ2")), "/C/VADOZAZ2");
    EXPECT_EQ(f.map->toExportName(juce::File("/media/t/S/VADOZAZ2/sub")), "/D/VADOZAZ2/sub");
    EXPECT_EQ(f.map->toExportName(juce::File("/media/t/S")), "/D");

    struct Case
    {
        const char* name;
        const char* expected; // "" for none
    };
    const Case cases[] = {
        { "/C/VADOZAZ2", "/home/tester/VADOZAZ2" },
        { "/c/VADOZAZ2/", "/home/tester/VADOZAZ2" },
        { "/D", "/media/t/S" },
        { "/D/", "/media/t/S" },
        { "/D/../../etc", "/media/t/S/etc" },
        { "/E/VADOZAZ2", "" }, // no such drive
        { "C/VADOZAZ2", "" },
        { "\\C/VADOZAZ2", "" }, // only "/" starts an export name
        { "xC", "" },
        { "/CD/x", "" },
        { "/", "" },
        { "", "" },
        { "/1/x", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.map->fromExportName(c.name).getFullPathName(), juce::String(c.expected)) << c.name;
}

TEST(DriveMap, ProcessWideMapUsesTheSystemRoot)
{
    const auto root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                          .getNonexistentChildFile("ordane_root" + juce::String(static_cast<int>(::getpid())), "", false);
    ::setenv("ORDANE_SYSTEM_ROOT", root.getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ(fromWindowsPath("C:\\VADOZAZ2\\a.mp3"), root.getChildFile("VADOZAZ2/a.mp3"));
    EXPECT_EQ(toWindowsPath(root.getChildFile("VADOZAZ2")), "C:\\VADOZAZ2");
    EXPECT_EQ(getDriveLetter(root.getChildFile("x")), 'C');
    EXPECT_EQ(getDriveRoot(root.getChildFile("x")), root);
    // Program path texts: Linux paths as they are, the rest as Windows paths.
    EXPECT_EQ(fileFromPathText("/opt/a.mp3"), juce::File("/opt/a.mp3"));
    EXPECT_EQ(fileFromPathText("C:\\m\\a.mp3"), root.getChildFile("m/a.mp3"));
    EXPECT_EQ(fileFromPathText("m\\a.mp3"), juce::File());
    ::unsetenv("ORDANE_SYSTEM_ROOT");
}

// Without ORDANE_SYSTEM_ROOT the system root is the user's home folder. A
// HOME that is empty or not an absolute path names no folder: the home
// folder is then the same one as when HOME is not set at all.
TEST(DriveMap, SystemRootIsTheHomeFolderWhateverHomeHolds)
{
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    ::unsetenv("ORDANE_SYSTEM_ROOT");
    ::unsetenv("HOME");
    const auto home = systemRootFolder();
    ASSERT_TRUE(home.isDirectory()) << home.getFullPathName();

    for (const char* value : { "", "relative/home" })
    {
        ::setenv("HOME", value, 1);
        EXPECT_EQ(systemRootFolder().getFullPathName(), home.getFullPathName()) << "HOME=" << value;
        EXPECT_EQ(getDriveLetter(home.getChildFile("VADOZAZ2")), 'C') << "HOME=" << value;
    }

    if (saved != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}
