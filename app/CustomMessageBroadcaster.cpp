#include "app/CustomMessageBroadcaster.h"

void CustomMessageBroadcaster::addListener(CustomMessageListener* listener)
{
    if (listener != nullptr)
        listeners.push_back(listener);
}

void CustomMessageBroadcaster::sendMessage(void* sender, int type, int value1, int value2)
{
    // Index loop: a listener may add another one while it handles the
    // message, which would invalidate iterators.
    for (std::size_t i = 0; i < listeners.size(); ++i)
        listeners[i]->handleMessage(sender, type, value1, value2);
}
