#pragma once
#include <atomic>

// A progress value mixed into the analysers and the memo writer. The job sets
// the total to its unit count (file bytes, waveform points) before it starts
// and the position as it goes; the user interface reads the fraction from the
// message thread, so the values are atomics.
class Progress
{
public:
    Progress() = default;
    virtual ~Progress() = default;

    // Stores the total and its reciprocal. A total of 0 has no meaningful
    // fraction: its reciprocal is kept at 0, so getProgress() reports 0.
    void setTotal(double newTotal);
    double getTotal() const;

    void setPosition(double newPosition);
    double getPosition() const;

    // position / total: 0 to 1 while the position runs from 0 to the total.
    double getProgress() const;

    // Total 1, position 0.
    void reset();

private:
    std::atomic<double> total { 1.0 };
    std::atomic<double> reciprocal { 1.0 };
    std::atomic<double> position { 0.0 };
};
