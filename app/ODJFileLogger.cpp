#include "app/ODJFileLogger.h"

ODJFileLogger::ODJFileLogger()
{
    stopWatch.start();
}

void ODJFileLogger::log(const juce::String&, int)
{
}

std::atomic<ODJSingletonFileLogger*> ODJSingletonFileLogger::instance { nullptr };
juce::CriticalSection& ODJSingletonFileLogger::instanceLock()
{
    // A function-local static, so the lock exists whatever the order of
    // static construction.
    static juce::CriticalSection lock;
    return lock;
}
bool ODJSingletonFileLogger::creating = false;

ODJSingletonFileLogger::~ODJSingletonFileLogger()
{
    const juce::ScopedLock sl(instanceLock());
    if (instance.load() == this)
        instance = nullptr;
}

void ODJSingletonFileLogger::log(const juce::String& message, int level)
{
    ODJFileLogger::log(message, level);
}

ODJSingletonFileLogger* ODJSingletonFileLogger::getInstance()
{
    // Double check: the acquire load pairs with the release store below, so a
    // thread that sees the pointer also sees the constructed object.
    if (auto* existing = instance.load(std::memory_order_acquire))
        return existing;

    const juce::ScopedLock sl(instanceLock());
    if (auto* existing = instance.load(std::memory_order_acquire))
        return existing;

    // The lock is re-entrant, so only the constructing thread can get here
    // while `creating` is set.
    if (creating)
        return nullptr;

    creating = true;
    auto* created = new ODJSingletonFileLogger();
    creating = false;
    instance.store(created, std::memory_order_release);
    return created;
}
