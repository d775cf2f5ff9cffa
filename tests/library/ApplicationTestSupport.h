// A fixture around a library database opened the way the program opens it:
// a QdxController on a workspace folder below a temporary "drive C" folder
// and a QdxApplication over it, with the "fio" and "fio_n" drivers set up.
#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace librarytest
{
// The base of the library tests: the "fio" and "fio_n" drivers set up for
// each suite and taken down after it.
class DriversTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry drivers[] = { qdxtest::makeFioDriver("fio"), qdxtest::makeFioDriver("fio_n") };
        ASSERT_EQ(qdx_ini_drv(drivers, 2), 0);
    }
    static void TearDownTestSuite() { qdx_tem_drv(); }
};

class ApplicationTest : public DriversTest
{
protected:
    explicit ApplicationTest(const char* folderPrefix) : prefix(folderPrefix) {}


    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile(prefix + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(root.createDirectory());
        // Drive C stands for this folder.
        ::setenv("ORDANE_SYSTEM_ROOT", root.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        close();
        root.deleteRecursively();
    }

    void open(QdxDatabaseKind kind = QdxDatabaseKind::Library, const char* folder = "qdxWork")
    {
        kindOpen = kind;
        folderOpen = folder;
        controller = std::make_unique<QdxController>(root.getChildFile(folder).getFullPathName() + "/", false, false);
        ASSERT_TRUE(controller->hasWorkspace());
        app = std::make_unique<QdxApplication>(*controller, kind);
    }
    void close()
    {
        app.reset();
        if (controller)
            controller->closeWorkspace();
        controller.reset();
    }
    void reopen()
    {
        close();
        open(kindOpen, folderOpen);
    }

    juce::File root;
    QdxDatabaseKind kindOpen = QdxDatabaseKind::Library;
    const char* folderOpen = "qdxWork";
    std::unique_ptr<QdxController> controller;
    std::unique_ptr<QdxApplication> app;

private:
    juce::String prefix;
};
} // namespace librarytest
