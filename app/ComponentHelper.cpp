/*
 * Repaints the attached component on each timer tick through the virtual update(), if it still
 * exists.
 */
#include "app/ComponentHelper.h"

#include <cmath>

ComponentHelper::ComponentHelper() = default;

ComponentHelper::~ComponentHelper()
{
    stopTimer();
}

void ComponentHelper::attach(juce::Component* component)
{
    attached = component;
    frameRate = 30.0;
}

void ComponentHelper::setFrameRate(double framesPerSecond)
{
    // jlimit would let NaN through, since both of its comparisons are false for it.
    frameRate = std::isnan(framesPerSecond) ? 1.0 : juce::jlimit(1.0, 60.0, framesPerSecond);

    if (isTimerRunning())
        startTimer(getFramePeriodMs());
}

int ComponentHelper::getFramePeriodMs() const noexcept
{
    // 30 frames per second give 33 ms, 60 give 16 ms.
    return (int) (1000.0 / frameRate);
}

void ComponentHelper::start()
{
    startTimer(getFramePeriodMs());
}

void ComponentHelper::stop()
{
    stopTimer();
}

void ComponentHelper::timerCallback()
{
    update();
}

void ComponentHelper::update()
{
    if (auto* component = attached.getComponent())
        component->repaint();
}
