/*
 * Finds the component that takes the keyboard focus next or before, from a list of safe pointers.
 * Both directions go through findNeighbour, which works out a starting entry and lets walkFrom
 * step to the first entry that isCandidate accepts. The public methods that touch the list or the
 * provider hold the lock, and walkFrom relies on its caller holding it.
 */
#include "app/ODJKeyboardFocusTraverser.h"

ODJKeyboardFocusTraverser::ODJKeyboardFocusTraverser() = default;

ODJKeyboardFocusTraverser::~ODJKeyboardFocusTraverser() = default;

void ODJKeyboardFocusTraverser::addComponent(juce::Component* component, int index)
{
    if (component == nullptr)
        return;

    const juce::ScopedLock sl(lock);

    // The empty list is tested first because the clamp would have an upper limit of -1. With 3
    // entries, an index of 3 becomes 2 and inserts before the last one; only -1 adds behind it.
    if (index == -1 || order.isEmpty())
        order.add(component);
    else
        order.insert(juce::jlimit(0, order.size() - 1, index), component);
}

void ODJKeyboardFocusTraverser::setPaneStateProvider(PaneStateProvider provider)
{
    const juce::ScopedLock sl(lock);
    paneState = std::move(provider);
}

int ODJKeyboardFocusTraverser::getNumComponents() const
{
    const juce::ScopedLock sl(lock);
    return order.size();
}

juce::Component* ODJKeyboardFocusTraverser::getComponent(int index) const
{
    const juce::ScopedLock sl(lock);
    return juce::isPositiveAndBelow(index, order.size()) ? order.getReference(index).getComponent() : nullptr;
}

juce::Component* ODJKeyboardFocusTraverser::getNextComponent(juce::Component* current)
{
    return findNeighbour(current, true);
}

juce::Component* ODJKeyboardFocusTraverser::getPreviousComponent(juce::Component* current)
{
    return findNeighbour(current, false);
}

bool ODJKeyboardFocusTraverser::isUsable(juce::Component* c)
{
    return c != nullptr && c->isEnabled() && c->isShowing();
}

bool ODJKeyboardFocusTraverser::isCandidate(juce::Component* c, const PaneState& state)
{
    if (! isUsable(c))
        return false;

    if (c == state.libraryTreeView && state.targetDatabaseShown)
        return false;

    if (c == state.targetTreeView && ! state.targetDatabaseShown)
        return false;

    return true;
}

juce::Component* ODJKeyboardFocusTraverser::walkFrom(int start, bool forward, const PaneState& state) const
{
    const int count = order.size();
    int p = start;

    // The walk tests the start entry itself last, after all the others.
    for (int steps = 0; steps < count; ++steps)
    {
        // Adding count before taking 1 away keeps the remainder from going negative: with 5
        // entries, one step back from 0 gives 4 % 5 = 4.
        p = forward ? (p + 1) % count : (p + count - 1) % count;

        if (auto* candidate = order.getReference(p).getComponent(); isCandidate(candidate, state))
            return candidate;
    }

    return nullptr;
}

juce::Component* ODJKeyboardFocusTraverser::findNeighbour(juce::Component* current, bool forward)
{
    const juce::ScopedLock sl(lock);

    if (order.isEmpty())
        return current;

    // Read once per move, so that one walk judges its entries by the same state.
    const PaneState state = paneState ? paneState() : PaneState {};
    const int count = order.size();

    int start = -1;
    for (int i = 0; i < count; ++i)
    {
        if (current != nullptr && order.getReference(i).getComponent() == current)
        {
            start = i;
            break;
        }
    }

    // Not listed itself: start from the first entry that contains it.
    if (start < 0 && current != nullptr)
    {
        for (int i = 0; i < count; ++i)
        {
            auto* entry = order.getReference(i).getComponent();
            if (entry != nullptr && entry->isParentOf(current))
            {
                start = i;
                break;
            }
        }
    }

    // Outside every entry: the first (forwards) or last (backwards) entry,
    // or the next usable one after it.
    if (start < 0)
    {
        const int end = forward ? 0 : count - 1;
        if (auto* entry = order.getReference(end).getComponent(); isUsable(entry))
            return entry;

        start = end;
    }

    if (auto* found = walkFrom(start, forward, state))
        return found;

    // Nothing else can take the focus, so the caller gets its own component back, which may be
    // null.
    return current;
}
