#pragma once

#include <atomic>
#include <juce_gui_basics/juce_gui_basics.h>
#include "app/AsyncProcessor.h"

// A modal progress window that runs one AsyncProcessor: the window's worker
// thread starts the job, shows a creeping progress bar while it runs, and asks
// the job to stop when the user cancels or the window is closed.
//
// Look: the window's alert window is made by the default look-and-feel at
// construction (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow).
// Once the application installs its own look-and-feel as the default, every
// progress window takes that look with no change here.
//
// Cancelling never leaves the job behind and never has the worker killed: the
// worker only signals the job to stop and returns at once, so the window's
// cancelling time-out is never reached on account of the job; runProcessor()
// then waits for the job itself to end before it returns, so the caller can
// read the job's results or delete it straight away.
class AsyncProcessorWithProgressWindow : public juce::ThreadWithProgressWindow
{
public:
    // What every progress window of the program passes as its cancelling
    // time-out.
    static constexpr int defaultCancellingTimeOutMs = 10000;

    AsyncProcessorWithProgressWindow(const juce::String& title,
                                     bool hasProgressBar,
                                     bool hasCancelButton,
                                     const juce::String& statusMessage,
                                     int cancellingTimeOutMs,
                                     const juce::String& cancelButtonText);
    ~AsyncProcessorWithProgressWindow() override;

    // Runs job with param (both stay the caller's) in the modal window.
    // Returns false at once when job is null; otherwise returns when the window
    // has closed and the job has ended: true when the work ran to its end,
    // false when the job refused to start or the user cancelled. Call on the
    // message thread.
    bool runProcessor(AsyncProcessor* job, void* param);

    // The window's worker thread.
    void run() override;

    void threadComplete(bool userPressedCancel) override;

private:
    juce::String statusMessage;
    AsyncProcessor* job = nullptr;
    void* param = nullptr;
    std::atomic<bool> started { false }; // the job accepted its parameter

    JUCE_DECLARE_NON_COPYABLE(AsyncProcessorWithProgressWindow)
};
