#pragma once
#include <cstdint>

// A start tick of the high-resolution counter.
class StopWatch
{
public:
    StopWatch() = default;
    virtual ~StopWatch() = default;

    // Start tick 0.
    void reset();

    // Resets, then takes the current high-resolution tick count.
    void start();

    int64_t getStartTick() const { return startTick; }

private:
    int64_t startTick = 0;
};
