#pragma once

// Receives the messages of a CustomMessageBroadcaster, synchronously on the
// sender's thread. The meaning of the two values depends on the type, which
// belongs to the sender.
class CustomMessageListener
{
public:
    virtual ~CustomMessageListener() = default;

    virtual void handleMessage(void* sender, int type, int value1, int value2) = 0;
};
