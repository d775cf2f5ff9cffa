// A GoogleTest fixture holding one fresh workspace per test, in a temporary
// folder of its own, opened through the "fio" driver that the test program
// registers once.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qdx.h"
#include "support/QdxTestSupport.h"

namespace qdxtest
{
class WorkspaceTest : public ::testing::Test
{
protected:
    explicit WorkspaceTest(const char* folderPrefix) : folderPrefix_(folderPrefix) {}

    static void SetUpTestSuite()
    {
        const FileDriverEntry e = makeFioDriver();
        ASSERT_EQ(qdx_ini_drv(&e, 1), 0);
    }

    void SetUp() override
    {
        root_ = freshFolder(::testing::TempDir(), folderPrefix_);
        path_ = (root_ / "ws").string();
        ASSERT_EQ(qdx_cre_wks(path_.c_str(), nullptr, "fio"), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }

    void TearDown() override
    {
        if (ws_ != nullptr) qdx_cls_wks(ws_);
        ws_ = nullptr;
        removeFolder(root_);
    }

    std::filesystem::path root_;
    std::string path_;
    QdxWorkspace* ws_ = nullptr;

private:
    std::string folderPrefix_;
};
} // namespace qdxtest
