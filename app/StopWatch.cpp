/*
 * Stores or clears a start tick from JUCE's high-resolution counter.
 */
#include "app/StopWatch.h"
#include <juce_core/juce_core.h>

void StopWatch::reset()
{
    startTick = 0;
}

void StopWatch::start()
{
    reset();
    startTick = juce::Time::getHighResolutionTicks();
}
