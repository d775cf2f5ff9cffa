#pragma once
#include <atomic>
#include <juce_events/juce_events.h>

// Animates a shared progress value during an open-ended wait (the
// "Searching..." bar): one step every 25 ms, from 0.02 up to 1.01, then from
// 0.01 again. The value is written only under the message-thread lock, so a
// component painting it never sees it change during a paint.
class WaitingMarker : public juce::Thread
{
public:
    // target: the value that a progress bar shows, owned by the creator.
    explicit WaitingMarker(double* target);
    ~WaitingMarker() override;

    // Counter 0, then starts the thread.
    void start();

    // Counter 0, then stops the thread with the given time-out (-1: no limit).
    // Safe on the message thread: the loop gives up waiting for the
    // message-thread lock once it is asked to exit.
    void stop(int timeOutMs);

    void run() override;

private:
    const int intervalMs = 25;
    double* target;
    std::atomic<int> counter { 0 };

    JUCE_DECLARE_NON_COPYABLE(WaitingMarker)
};
