/*
 * A background thread steps a wrapping counter and writes it, scaled, to the creator's progress
 * value until stopped.
 */
#include "app/WaitingMarker.h"

WaitingMarker::WaitingMarker(double* targetValue)
    : juce::Thread("WaitingMarker"),
      target(targetValue)
{
}

WaitingMarker::~WaitingMarker()
{
    if (isThreadRunning())
        stopThread(-1);
}

void WaitingMarker::start()
{
    counter = 0;
    startThread();
}

void WaitingMarker::stop(int timeOutMs)
{
    counter = 0;
    stopThread(timeOutMs);
}

void WaitingMarker::run()
{
    while (!threadShouldExit())
    {
        // stopThread also notifies the thread, so a stop cuts this pause short.
        wait(intervalMs);

        const juce::MessageManagerLock lock(this);
        if (!lock.lockWasGained())
            return; // being stopped

        const int c = counter.load();
        // Counter 99 gives 100, written as 1.01; 100 wraps to 0, written as 0.01.
        const int next = c >= 100 ? 0 : c + 1;
        counter = next;
        if (target != nullptr)
            *target = static_cast<float>(next + 1) / 100.0f;
    }
}
