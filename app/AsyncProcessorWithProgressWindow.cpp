#include "app/AsyncProcessorWithProgressWindow.h"

AsyncProcessorWithProgressWindow::AsyncProcessorWithProgressWindow(const juce::String& title,
                                                                   bool hasProgressBar,
                                                                   bool hasCancelButton,
                                                                   const juce::String& message,
                                                                   int cancellingTimeOutMs,
                                                                   const juce::String& cancelButtonText)
    : juce::ThreadWithProgressWindow(title, hasProgressBar, hasCancelButton, cancellingTimeOutMs,
                                     cancelButtonText.isEmpty() ? juce::String("Cancel") : cancelButtonText,
                                     nullptr),
      statusMessage(message)
{
    setStatusMessage(statusMessage);
}

AsyncProcessorWithProgressWindow::~AsyncProcessorWithProgressWindow()
{
    stopThread(-1);
}

bool AsyncProcessorWithProgressWindow::runProcessor(AsyncProcessor* jobToRun, void* jobParam)
{
    if (jobToRun == nullptr)
        return false;

    job = jobToRun;
    param = jobParam;

    started = false;
    const bool finishedByItself = runThread(juce::Thread::Priority::low);

    // After a cancel the worker has only asked the job to stop. Wait for the
    // job here, keeping messages going, so that a job that needs the message
    // thread on its way out can still finish.
    job->waitUntilDone();
    // A job that refused to start did not run to its end.
    return finishedByItself && started;
}

void AsyncProcessorWithProgressWindow::run()
{
    if (job == nullptr)
        return;

    started = job->start(param);
    setStatusMessage(statusMessage);

    double x = 0.0;
    while (job->isRunning())
    {
        if (threadShouldExit())
        {
            // Cancelled or closed: tell the job and leave at once. Waiting for
            // the job here could outlast the window's cancelling time-out, and
            // the window would then kill this thread by force.
            job->signalThreadShouldExit();
            return;
        }

        wait(100);
        x = juce::jlimit(0.0, 0.99, x + 0.01);
        setProgress(x);
    }

    setProgress(1.0);
}

void AsyncProcessorWithProgressWindow::threadComplete(bool)
{
}
