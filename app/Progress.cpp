/*
 * Keeps a job's total and position, and works out the total's reciprocal in setTotal so that
 * getProgress only has to multiply.
 */
#include "app/Progress.h"

void Progress::setTotal(double newTotal)
{
    reciprocal.store(newTotal != 0.0 ? 1.0 / newTotal : 0.0, std::memory_order_relaxed);
    total.store(newTotal, std::memory_order_relaxed);
}

double Progress::getTotal() const
{
    return total.load(std::memory_order_relaxed);
}

void Progress::setPosition(double newPosition)
{
    position.store(newPosition, std::memory_order_relaxed);
}

double Progress::getPosition() const
{
    return position.load(std::memory_order_relaxed);
}

double Progress::getProgress() const
{
    // Total 200 and position 50 give 50 * 0.005 = 0.25; a position beyond the total gives more
    // than 1.
    return position.load(std::memory_order_relaxed) * reciprocal.load(std::memory_order_relaxed);
}

void Progress::reset()
{
    setTotal(1.0);
    setPosition(0.0);
}
