// Background jobs, their progress window and the small message classes.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "app/AsyncProcessor.h"
#include "app/AsyncProcessorWithProgressWindow.h"
#include "app/ChangeListenerCallbackParam.h"
#include "app/CustomMessageBroadcaster.h"
#include "app/Progress.h"
#include "app/WaitingMarker.h"

namespace
{
// Runs the message loop until the condition holds; false when it still does
// not after the limit (a guard against hanging, not a timing check).
bool dispatchUntil(const std::function<bool()>& condition, int limitMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    return true;
}

// Delivers every message posted before the call.
void flushMessages()
{
    std::atomic<bool> reached { false };
    juce::MessageManager::callAsync([&] { reached = true; });
    ASSERT_TRUE(dispatchUntil([&] { return reached.load(); }));
}

// Waits on the job's thread until the job is asked to stop.
void waitForStopRequest(AsyncProcessor& job)
{
    while (!job.isStopRequested())
        juce::Thread::sleep(1);
}

class TestJob : public AsyncProcessor
{
public:
    ~TestJob() override { stop(); }

    bool prepare(void* param) override
    {
        preparedOnMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        lastParam = param;
        if (refuse)
            return false;
        return AsyncProcessor::prepare(param);
    }

    void process() override
    {
        const int nowActive = ++active;
        if (nowActive > maxActive)
            maxActive = nowActive;
        ++runs;
        ranOnOwnThread = juce::Thread::getCurrentThread() == this
                         && !juce::MessageManager::existsAndIsCurrentThread();
        if (body)
            body(*this);
        finished = true;
        --active;
    }

    bool refuse = false;
    std::function<void(TestJob&)> body;
    void* lastParam = nullptr;
    std::atomic<bool> preparedOnMessageThread { false };
    std::atomic<int> runs { 0 }, active { 0 }, maxActive { 0 };
    std::atomic<bool> ranOnOwnThread { false }, finished { false };
};

struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback(juce::ChangeBroadcaster*) override
    {
        ++count;
        if (!juce::MessageManager::existsAndIsCurrentThread())
            onOtherThread = true;
        if (onChange)
            onChange();
    }

    std::atomic<int> count { 0 };
    std::atomic<bool> onOtherThread { false };
    std::function<void()> onChange;
};

TEST(AsyncProcessor, RefusedPrepareStartsNothing)
{
    TestJob job;
    ChangeCounter listener;
    job.addChangeListener(&listener);
    job.refuse = true;

    int param = 7;
    EXPECT_FALSE(job.start(&param));
    EXPECT_EQ(job.lastParam, &param);
    EXPECT_FALSE(job.isRunning());
    flushMessages();
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_EQ(listener.count.load(), 0);
    job.removeChangeListener(&listener);
}

TEST(AsyncProcessor, RunsOnItsOwnThreadThenMessagesTheMessageThread)
{
    TestJob job;
    ChangeCounter listener;
    std::atomic<bool> finishedBeforeMessage { false };
    listener.onChange = [&] { finishedBeforeMessage = job.finished.load(); };
    job.addChangeListener(&listener);

    ASSERT_TRUE(job.start(nullptr));
    EXPECT_TRUE(job.preparedOnMessageThread.load());
    ASSERT_TRUE(dispatchUntil([&] { return listener.count.load() == 1; }));
    EXPECT_TRUE(job.ranOnOwnThread.load());
    EXPECT_TRUE(finishedBeforeMessage.load());
    EXPECT_FALSE(listener.onOtherThread.load());
    EXPECT_TRUE(job.waitUntilDone());
    EXPECT_FALSE(job.isRunning());
    job.removeChangeListener(&listener);
}

TEST(AsyncProcessor, StopWaitsForTheRunAndTheMessageStillFollows)
{
    TestJob job;
    ChangeCounter listener;
    job.addChangeListener(&listener);
    job.stop(); // idle: returns at once

    std::atomic<bool> sawStop { false };
    job.body = [&](TestJob& self) {
        waitForStopRequest(self);
        juce::Thread::sleep(50); // still busy after the request
        sawStop = true;
    };
    ASSERT_TRUE(job.start(nullptr));
    job.stop();
    EXPECT_TRUE(sawStop.load());
    EXPECT_TRUE(job.finished.load());
    EXPECT_FALSE(job.isRunning());
    EXPECT_TRUE(job.isStopRequested());

    ASSERT_TRUE(dispatchUntil([&] { return listener.count.load() == 1; }));
    flushMessages();
    EXPECT_EQ(listener.count.load(), 1);
    job.removeChangeListener(&listener);
}

TEST(AsyncProcessor, SecondStartStopsTheFirstRunBeforeStartingAgain)
{
    TestJob job;
    std::atomic<int> stoppedRuns { 0 };
    job.body = [&](TestJob& self) {
        waitForStopRequest(self);
        juce::Thread::sleep(20);
        ++stoppedRuns;
    };

    ASSERT_TRUE(job.start(nullptr));
    ASSERT_TRUE(job.start(nullptr));
    EXPECT_EQ(stoppedRuns.load(), 1); // the first run ended inside start
    EXPECT_TRUE(job.isRunning());
    EXPECT_FALSE(job.isStopRequested()); // a new run clears the request
    job.stop();
    EXPECT_EQ(job.runs.load(), 2);
    EXPECT_EQ(stoppedRuns.load(), 2);
    EXPECT_EQ(job.maxActive.load(), 1);
}

TEST(AsyncProcessor, DestructionWaitsForTheRun)
{
    std::atomic<bool> ended { false };
    auto job = std::make_unique<TestJob>();
    job->body = [&](TestJob& self) {
        waitForStopRequest(self);
        juce::Thread::sleep(50);
        ended = true;
    };
    ASSERT_TRUE(job->start(nullptr));
    job.reset();
    EXPECT_TRUE(ended.load());
    flushMessages(); // a change message of a deleted job is never delivered
}

TEST(AsyncProcessor, WaitUntilDoneKeepsTheMessageLoopRunning)
{
    // Posted before the wait: delivered only if the wait dispatches.
    std::atomic<bool> delivered { false };
    juce::MessageManager::callAsync([&] { delivered = true; });

    TestJob job;
    std::atomic<bool> gotLock { false }, sawDelivered { false };
    job.body = [&](TestJob& self) {
        {
            const juce::MessageManagerLock lock(&self);
            gotLock = lock.lockWasGained();
        }
        const auto end = juce::Time::getMillisecondCounter() + 20000;
        while (!delivered && !self.isStopRequested() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep(1);
        sawDelivered = delivered.load();
    };
    ASSERT_TRUE(job.start(nullptr));

    // Should the wait not dispatch, the job would wait for the lock forever:
    // release it after a generous limit so that the test fails instead.
    std::atomic<bool> waitOver { false };
    std::thread watchdog([&] {
        for (int i = 0; i < 2000 && !waitOver; ++i)
            juce::Thread::sleep(10);
        job.signalThreadShouldExit();
    });
    EXPECT_TRUE(job.waitUntilDone());
    waitOver = true;
    watchdog.join();
    EXPECT_FALSE(job.isRunning());
    EXPECT_TRUE(gotLock.load());
    EXPECT_TRUE(sawDelivered.load());
}

TEST(AsyncProcessor, WaitUntilDoneOffTheMessageThreadOnlyWaits)
{
    TestJob job;
    std::atomic<bool> release { false };
    job.body = [&](TestJob&) {
        while (!release)
            juce::Thread::sleep(1);
    };
    ASSERT_TRUE(job.start(nullptr));

    std::atomic<bool> waited { false }, dispatchedMeanwhile { false };
    std::thread waiter([&] { waited = job.waitUntilDone(); });
    juce::MessageManager::callAsync([&] { dispatchedMeanwhile = true; });
    release = true;
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_FALSE(job.isRunning());
    // The waiter thread never ran the message loop on our behalf.
    EXPECT_FALSE(dispatchedMeanwhile.load());
    flushMessages();
    EXPECT_TRUE(dispatchedMeanwhile.load());
}

// --- progress window (needs a display: the test run is under Xvfb) ---

// Captures what JUCE writes to its log, where a thread killed by force is
// reported.
struct LogCapture : juce::Logger
{
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override
    {
        const juce::ScopedLock sl(lock);
        text << message << "\n";
    }
    juce::String get()
    {
        const juce::ScopedLock sl(lock);
        return text;
    }

    juce::CriticalSection lock;
    juce::String text;
};

TEST(AsyncProcessorWithProgressWindow, RunsTheJobToItsEnd)
{
    TestJob job;
    job.body = [](TestJob& self) {
        for (int i = 0; i < 30 && !self.isStopRequested(); ++i)
            juce::Thread::sleep(10);
    };
    AsyncProcessorWithProgressWindow window("Working", true, true, "Reading files",
                                            AsyncProcessorWithProgressWindow::defaultCancellingTimeOutMs,
                                            "");
    int param = 3;
    EXPECT_TRUE(window.runProcessor(&job, &param));
    EXPECT_EQ(job.lastParam, &param);
    EXPECT_FALSE(job.preparedOnMessageThread.load()); // prepared on the window's worker
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_TRUE(job.finished.load());
    EXPECT_FALSE(job.isStopRequested());
    EXPECT_FALSE(job.isRunning());
    EXPECT_FALSE(window.isThreadRunning());
}

TEST(AsyncProcessorWithProgressWindow, RefusedJobClosesTheWindow)
{
    TestJob job;
    job.refuse = true;
    AsyncProcessorWithProgressWindow window("Working", true, true, "Reading files", 10000, "Cancel");
    EXPECT_FALSE(window.runProcessor(&job, nullptr)); // refused: it did not run to its end
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_FALSE(window.runProcessor(nullptr, nullptr));
}

TEST(AsyncProcessorWithProgressWindow, CancelStopsTheJobWithoutKillingAnything)
{
    LogCapture log;
    TestJob job;
    ChangeCounter listener;
    job.addChangeListener(&listener);
    std::atomic<bool> endedAfterStop { false };
    job.body = [&](TestJob& self) {
        waitForStopRequest(self);
        // Takes longer to wind down than the window's cancelling time-out
        // below: neither the job nor the window's worker may be killed.
        juce::Thread::sleep(600);
        endedAfterStop = true;
    };

    // A short time-out makes a worker that waited for the job get killed.
    AsyncProcessorWithProgressWindow window("Working", true, true, "Reading files", 100, "Stop now");
    ASSERT_NE(window.getAlertWindow(), nullptr);
    EXPECT_EQ(window.getAlertWindow()->getNumButtons(), 1);

    // Press the cancel button once the job runs and the window is up.
    bool pressed = false;
    std::function<void()> pressWhenRunning;
    pressWhenRunning = [&] {
        if (job.runs.load() > 0 && window.getAlertWindow()->isCurrentlyModal(false))
        {
            window.getAlertWindow()->triggerButtonClick("Stop now");
            pressed = true;
        }
        else
        {
            juce::Timer::callAfterDelay(10, pressWhenRunning);
        }
    };
    juce::Timer::callAfterDelay(10, pressWhenRunning);

    EXPECT_FALSE(window.runProcessor(&job, nullptr));
    EXPECT_TRUE(pressed);
    // The job had ended by itself when runProcessor returned.
    EXPECT_FALSE(job.isRunning());
    EXPECT_TRUE(endedAfterStop.load());
    EXPECT_TRUE(job.finished.load());
    EXPECT_FALSE(window.isThreadRunning());
    EXPECT_FALSE(window.getAlertWindow()->isVisible());
    EXPECT_FALSE(log.get().contains("killing thread")) << log.get();

    ASSERT_TRUE(dispatchUntil([&] { return listener.count.load() == 1; }));
    job.removeChangeListener(&listener);
}

// --- small classes ---

TEST(Progress, FractionOfTheTotal)
{
    struct Case
    {
        double total, position, expected;
    };
    const Case cases[] = {
        { 200.0, 50.0, 0.25 }, { 200.0, 200.0, 1.0 }, { 4.0, 0.0, 0.0 },
        { 0.0, 0.0, 0.0 },     { 0.0, 5.0, 0.0 }, // no total: 0, never a division by zero
    };
    for (const auto& c : cases)
    {
        Progress p;
        p.setTotal(c.total);
        p.setPosition(c.position);
        EXPECT_DOUBLE_EQ(p.getProgress(), c.expected) << c.total << " " << c.position;
        EXPECT_EQ(p.getTotal(), c.total);
        EXPECT_EQ(p.getPosition(), c.position);
    }

    Progress p;
    EXPECT_EQ(p.getProgress(), 0.0);
    p.setTotal(0.0);
    p.setPosition(3.0);
    p.reset();
    EXPECT_EQ(p.getTotal(), 1.0);
    EXPECT_EQ(p.getPosition(), 0.0);
    p.setPosition(0.5);
    EXPECT_DOUBLE_EQ(p.getProgress(), 0.5);
}

TEST(ChangeListenerCallbackParam, HoldsTheLastStateAndOneArgument)
{
    ChangeListenerCallbackParam param;
    EXPECT_EQ(param.getState(), 0);
    EXPECT_EQ(param.getArgument(), 0);
    param.setArgument(5);
    param.setArgument(5);
    EXPECT_EQ(param.getArgument(), 5);
    param.setArgument(-3);
    EXPECT_EQ(param.getArgument(), -3);
}

// The player's scratch source fills the parameter on the audio thread and
// sends a change message; its listener reads it on the message thread.
TEST(ChangeListenerCallbackParam, ReachesTheListenerAcrossThreads)
{
    struct Source : juce::ChangeBroadcaster
    {
        ChangeListenerCallbackParam param;
    } source;

    ChangeCounter listener;
    std::atomic<int> state { -1 }, argument { -1 };
    listener.onChange = [&] {
        state = source.param.getState();
        argument = source.param.getArgument();
    };
    source.addChangeListener(&listener);

    std::thread audio([&] {
        source.param.setState(2);
        source.param.setArgument(7);
        source.sendChangeMessage();
    });
    audio.join();
    ASSERT_TRUE(dispatchUntil([&] { return listener.count.load() > 0; }));
    EXPECT_EQ(state.load(), 2);
    EXPECT_EQ(argument.load(), 7);
    source.removeChangeListener(&listener);
}

TEST(CustomMessageBroadcaster, CallsListenersInOrderAdded)
{
    struct Recorder : CustomMessageListener
    {
        Recorder(int idIn, std::vector<std::vector<intptr_t>>& logIn) : id(idIn), log(logIn) {}
        void handleMessage(void* sender, int type, int v1, int v2) override
        {
            log.push_back({ id, (intptr_t) sender, type, v1, v2 });
        }
        int id;
        std::vector<std::vector<intptr_t>>& log;
    };

    std::vector<std::vector<intptr_t>> log;
    CustomMessageBroadcaster broadcaster;
    broadcaster.sendMessage(&broadcaster, 0, 1, 2); // no listeners: nothing

    Recorder first(1, log), second(2, log);
    broadcaster.addListener(&second);
    broadcaster.addListener(&first);
    broadcaster.sendMessage(&broadcaster, 3, -4, 5);

    const auto sender = (intptr_t) &broadcaster;
    const std::vector<std::vector<intptr_t>> expected = { { 2, sender, 3, -4, 5 }, { 1, sender, 3, -4, 5 } };
    EXPECT_EQ(log, expected);
}

TEST(WaitingMarker, StepsThroughTheCycleAndStopsFromTheMessageThread)
{
    double shown = -1.0;
    WaitingMarker marker(&shown);
    marker.start();

    // The marker writes only while it holds the message-thread lock, so its
    // steps happen while this thread dispatches.
    std::vector<double> seen;
    ASSERT_TRUE(dispatchUntil([&] {
        if (shown >= 0.0 && (seen.empty() || seen.back() != shown))
            seen.push_back(shown);
        return seen.size() >= 2 && seen.back() < seen[seen.size() - 2];
    }));

    auto step = [](int k) { return (double) (static_cast<float>(k) / 100.0f); };
    EXPECT_EQ(seen.front(), step(2));
    EXPECT_EQ(seen[seen.size() - 2], step(101));
    EXPECT_EQ(seen.back(), step(1));
    for (double v : seen)
    {
        bool inCycle = false;
        for (int k = 1; k <= 101; ++k)
            inCycle = inCycle || v == step(k);
        EXPECT_TRUE(inCycle) << v;
    }

    // The marker may be waiting for the message-thread lock, which this
    // thread does not hand out while it is blocked in stop: the marker has
    // to give up on its own.
    marker.stop(-1);
    EXPECT_FALSE(marker.isThreadRunning());
}
} // namespace
