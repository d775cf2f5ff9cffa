#include "app/ChangeListenerCallbackParam.h"

// Release stores and acquire loads: a listener that sees the argument also
// sees the state written before it.

void ChangeListenerCallbackParam::setState(int newState)
{
    state.store(newState, std::memory_order_release);
}

int ChangeListenerCallbackParam::getState() const
{
    return state.load(std::memory_order_acquire);
}

void ChangeListenerCallbackParam::setArgument(int value)
{
    argument.store(value, std::memory_order_release);
}

int ChangeListenerCallbackParam::getArgument() const
{
    return argument.load(std::memory_order_acquire);
}
