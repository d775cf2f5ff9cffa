#pragma once
#include <cstddef>
#include <vector>
#include "app/CustomMessageListener.h"

// A direct, synchronous listener list with one operation. The listeners are
// not owned and are not told when the broadcaster goes.
class CustomMessageBroadcaster
{
public:
    CustomMessageBroadcaster() = default;
    virtual ~CustomMessageBroadcaster() = default;

    // Appends the listener; no duplicate check, no removal.
    void addListener(CustomMessageListener* listener);

    // Calls each listener in the order in which it was added, on the caller's
    // thread. Nothing when there are none.
    void sendMessage(void* sender, int type, int value1, int value2);

private:
    std::vector<CustomMessageListener*> listeners;
};
