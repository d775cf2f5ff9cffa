#include "app/AsyncProcessor.h"

AsyncProcessor::AsyncProcessor()
    : juce::Thread(juce::String())
{
}

AsyncProcessor::~AsyncProcessor()
{
    // Subclasses stop the job in their own destructors; this one only makes
    // sure the thread is gone before the broadcaster and the thread die.
    stop();
}

void AsyncProcessor::run()
{
    process();
    sendChangeMessage();
}

bool AsyncProcessor::prepare(void*)
{
    stop();
    return true;
}

bool AsyncProcessor::start(void* param)
{
    if (!prepare(param))
        return false;

    // Lowest useful priority: the background class is SCHED_IDLE on Linux and
    // can starve under load.
    return startThread(juce::Thread::Priority::low);
}

void AsyncProcessor::stop()
{
    if (!isThreadRunning())
        return;

    stopThread(-1);
}

bool AsyncProcessor::isRunning() const
{
    return isThreadRunning();
}

bool AsyncProcessor::isStopRequested() const
{
    return threadShouldExit();
}

bool AsyncProcessor::waitUntilDone()
{
    while (!waitForThreadToExit(50))
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    return true;
}
