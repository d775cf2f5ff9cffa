#pragma once
#include <atomic>

// A state and an argument that a change broadcaster fills in before it sends
// its change message, so that its listener can ask what changed. The player's
// scratch source writes it on the audio thread and the listener reads it on
// the message thread, so both values are lock-free atomics: the audio thread
// never waits on a lock. A second notification before the first is delivered
// overwrites the first, as change messages coalesce anyway.
//
// The argument list holds at most one value: setArgument replaces the whole
// list, and an empty list reads as 0.
class ChangeListenerCallbackParam
{
public:
    ChangeListenerCallbackParam() = default;
    virtual ~ChangeListenerCallbackParam() = default;

    void setState(int newState);
    int getState() const;

    // Replaces the argument list by the one value.
    void setArgument(int value);

    // The first argument, 0 when there is none.
    int getArgument() const;

private:
    std::atomic<int> state { 0 };
    std::atomic<int> argument { 0 };

    static_assert(std::atomic<int>::is_always_lock_free);
};
