#pragma once
#include <atomic>
#include <juce_events/juce_events.h>
#include "app/StopWatch.h"

// The program's file logger. It accepts diagnostic messages and writes
// nothing: no file is opened.
class ODJFileLogger
{
public:
    ODJFileLogger();
    virtual ~ODJFileLogger() = default;

    virtual void log(const juce::String& message, int level);

private:
    juce::CriticalSection lock;
    [[maybe_unused]] int32_t slot = 0; // kept in the logger's layout; nothing reads it
    StopWatch stopWatch;

    JUCE_DECLARE_NON_COPYABLE(ODJFileLogger)
};

// The one logger of the process, created on first use from any thread and
// deleted by the framework at shutdown.
class ODJSingletonFileLogger : public ODJFileLogger,
                               public juce::DeletedAtShutdown
{
public:
    ~ODJSingletonFileLogger() override;

    void log(const juce::String& message, int level) override;

    // Creates the instance on first use; concurrent first uses get the same
    // one. A nested first use during construction gets null.
    static ODJSingletonFileLogger* getInstance();

private:
    ODJSingletonFileLogger() = default;

    static std::atomic<ODJSingletonFileLogger*> instance;
    static juce::CriticalSection& instanceLock();
    static bool creating;
};
