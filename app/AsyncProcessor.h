#pragma once
#include <juce_events/juce_events.h>

// A background job: a thread of its own that runs one piece of work and then
// sends a change message, which the owner's change listener receives on the
// message thread.
//
// The owner registers itself with addChangeListener, calls start() with a
// parameter and reads the subclass's result fields in its change callback. A
// job can be started any number of times; every start goes through prepare().
// The change message follows every run, also a stopped one; owners tell the
// two apart by the subclass's own result fields.
//
// A subclass's destructor must call stop() first, so that process() never
// runs on a half-destroyed object.
class AsyncProcessor : public juce::Thread,
                       public juce::ChangeBroadcaster
{
public:
    AsyncProcessor();
    ~AsyncProcessor() override;

    // The thread's entry: process(), then the change message.
    void run() override;

    // Runs on the thread that calls start(), before the job thread starts.
    // A subclass copies what it needs from param (which stays the caller's)
    // and may refuse it by returning false. The default stops a run still
    // under way, so that runs never overlap; an override that can be called
    // while a run is under way begins with stop() as well.
    virtual bool prepare(void* param);

    // The job's work, on the job thread. Polls isStopRequested() at its own
    // steps and returns early when it is true.
    virtual void process() = 0;

    // prepare(param); when that refuses, starts nothing and returns false.
    // Otherwise starts the job thread at low priority and returns whether the
    // thread could be started.
    bool start(void* param);

    // Asks the job to end and waits for its thread without a time limit.
    // Returns at once when the job is not running. Does not dispatch messages.
    void stop();

    bool isRunning() const;

    // Set by stop() (or signalThreadShouldExit), cleared when a run starts.
    bool isStopRequested() const;

    // Waits until the job thread has ended, in slices of at most 50 ms. On the
    // message thread it runs the message loop for 1 ms after each slice, so
    // change callbacks, repaints and work that the job waits for go on.
    // Never gives up; returns true once the thread has ended.
    bool waitUntilDone();

private:
    JUCE_DECLARE_NON_COPYABLE(AsyncProcessor)
};
