// The tree items' loaders: a parent's loader waiting for a child's, being
// stopped while it waits, and waiting on the message thread for a child that
// needs the message loop.
#include "tree/ODJTreeView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
// A child whose load runs the given work.
class WorkItem : public ODJTreeViewItem
{
public:
    explicit WorkItem(std::function<void(WorkItem&)> w) : work(std::move(w)) {}
    ~WorkItem() override { stop(); }
    void process() override { work(*this); }

    std::function<void(WorkItem&)> work;
};

// A parent whose load starts the child and waits for it.
class ParentItem : public ODJTreeViewItem
{
public:
    explicit ParentItem(ODJTreeViewItem& c) : child(c) {}
    ~ParentItem() override { stop(); }
    void process() override
    {
        ASSERT_TRUE(startChildLoad(&child, nullptr));
        waitForChildLoad(&child, 1);
        waitEnded = true;
    }

    ODJTreeViewItem& child;
    std::atomic<bool> waitEnded { false };
};

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::Thread::sleep(2);
    }
    return true;
}

TEST(ItemLoaders, StoppingTheParentStopsTheChildItWaitsFor)
{
    // The child would load until it is told to stop.
    std::atomic<bool> childStarted { false };
    std::atomic<bool> childSawStop { false };
    WorkItem child([&](WorkItem& self) {
        childStarted = true;
        while (! self.isStopRequested())
            juce::Thread::sleep(1);
        childSawStop = true;
    });
    ParentItem parent(child);

    ASSERT_TRUE(parent.start(nullptr));
    ASSERT_TRUE(waitFor([&] { return childStarted.load(); }, 5000));
    juce::Thread::sleep(20);
    EXPECT_TRUE(parent.isRunning());
    EXPECT_TRUE(child.isRunning());

    // Stopping the parent ends its wait by stopping the child. A watchdog
    // ends the child should the parent keep waiting, so that a fault fails
    // the test instead of hanging it.
    std::atomic<bool> stopped { false };
    std::thread watchdog([&] {
        if (! waitFor([&] { return stopped.load(); }, 5000))
            child.signalThreadShouldExit();
    });
    const auto before = std::chrono::steady_clock::now();
    parent.stop();
    stopped = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
    EXPECT_TRUE(parent.waitEnded);
    EXPECT_TRUE(childSawStop);
    EXPECT_FALSE(child.isRunning());
}

TEST(ItemLoaders, WaitingOnTheMessageThreadKeepsTheMessageLoopGoing)
{
    ASSERT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());

    // The child's load needs an answer from the message thread.
    std::atomic<bool> answered { false };
    WorkItem child([&](WorkItem& self) {
        juce::MessageManager::callAsync([&] { answered = true; });
        while (! answered && ! self.isStopRequested())
            juce::Thread::sleep(1);
    });
    WorkItem unused([](WorkItem&) {});

    // A watchdog ends the child should the wait never dispatch, so that a
    // fault fails the test instead of hanging it.
    std::atomic<bool> done { false };
    std::thread watchdog([&] {
        if (! waitFor([&] { return done.load(); }, 5000))
            child.signalThreadShouldExit();
    });

    ASSERT_TRUE(ODJTreeViewItem::startChildLoad(&child, nullptr));
    unused.waitForChildLoad(&child, 1);
    done = true;
    watchdog.join();

    EXPECT_TRUE(answered);
    EXPECT_FALSE(child.isRunning());

    // A null child or a child not running returns at once.
    unused.waitForChildLoad(nullptr, 1);
    unused.waitForChildLoad(&child, 1);
    EXPECT_FALSE(ODJTreeViewItem::startChildLoad(nullptr, nullptr));
}
} // namespace
