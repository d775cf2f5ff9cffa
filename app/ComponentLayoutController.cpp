/*
 * Keeps one entry per added component and moves components to the bounds the layout gives for
 * their cell. Cell numbers in use run from 0 to the entry count minus one without gaps: adding
 * appends, a drag swaps two numbers and removal closes the hole. The array order may differ from
 * the cell order after a swap. Public calls and callbacks share a re-entrant lock, because they
 * call one another while holding it.
 */
#include "app/ComponentLayoutController.h"

ComponentLayoutController::ComponentLayoutController(ComponentLayout& layoutToControl)
    : layout(layoutToControl)
{
    layout.addChangeListener(this);
}

ComponentLayoutController::~ComponentLayoutController()
{
    const juce::ScopedLock sl(lock);
    layout.removeChangeListener(this);

    // Ends a drag without place, so the component stays where it is.
    if (dragged != nullptr && dragged->component != nullptr)
        dragged->component->removeComponentListener(this);
    dragged = nullptr;

    entries.clear();
}

int ComponentLayoutController::indexOf(const juce::Component* component) const
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getUnchecked(i)->component.getComponent() == component)
            return i;
    return -1;
}

bool ComponentLayoutController::addComponent(juce::Component* component, bool shouldPlace, bool animate)
{
    const juce::ScopedLock sl(lock);

    if (component == nullptr || entries.size() >= layout.getNumCells())
        return false;

    // The count is read before the entry is added, so with two entries the new one gets cell 2.
    auto* entry = entries.add(new Entry { component, entries.size() });
    if (shouldPlace)
        place(*entry, animate);
    return true;
}

void ComponentLayoutController::removeComponent(juce::Component* component, bool animate)
{
    const juce::ScopedLock sl(lock);

    const int index = indexOf(component);
    if (index < 0)
        return;

    // dragged points at an entry that the array owns and deletes on removal, so the drag must end
    // first.
    if (entries.getUnchecked(index) == dragged)
        endDrag();

    const int removedCell = entries.getUnchecked(index)->cellIndex;
    entries.remove(index);

    // Taking out cell 1 of 0 to 3 turns 2 into 1 and 3 into 2, while cell 0 stays put.
    for (auto* entry : entries)
    {
        if (entry->cellIndex > removedCell)
        {
            entry->cellIndex -= 1;
            place(*entry, animate);
        }
    }
}

void ComponentLayoutController::removeAllComponents(bool animate)
{
    const juce::ScopedLock sl(lock);

    endDrag();
    for (int i = entries.size(); --i >= 0;)
        removeComponent(entries.getUnchecked(i)->component.getComponent(), animate);

    // Entries whose component was deleted by its owner cannot be found by
    // component any more.
    entries.clear();
}

int ComponentLayoutController::getCellIndex(juce::Component* component) const
{
    const juce::ScopedLock sl(lock);

    // Null is ruled out first because indexOf would match it to an entry whose component has been
    // deleted.
    const int index = component != nullptr ? indexOf(component) : -1;
    return index >= 0 ? entries.getUnchecked(index)->cellIndex : -1;
}

void ComponentLayoutController::layoutAll(bool animate)
{
    const juce::ScopedLock sl(lock);

    for (int i = entries.size(); --i >= 0;)
        place(*entries.getUnchecked(i), animate);
}

void ComponentLayoutController::place(Entry& entry, bool animate)
{
    const juce::ScopedLock sl(lock);

    auto* component = entry.component.getComponent();
    if (component == nullptr)
        return;

    // A running animation would keep moving the component after the new bounds are set. False
    // stops it where it is instead of jumping to its old target.
    animator.cancelAnimation(component, false);

    const auto bounds = layout.getCellBounds(entry.cellIndex);
    if (animate)
        animator.animateComponent(component, bounds, 1.0f, animationTime, false, 1.0, 1.0);
    else
        component->setBounds(bounds);
}

void ComponentLayoutController::beginDrag(juce::Component* component)
{
    const juce::ScopedLock sl(lock);

    const int index = indexOf(component);
    if (index < 0)
        return;

    // Only one drag is open at a time; the earlier component returns to its cell and loses the
    // listener.
    if (dragged != nullptr)
        endDrag();

    dragged = entries.getUnchecked(index);
    component->addComponentListener(this);
}

void ComponentLayoutController::endDrag()
{
    const juce::ScopedLock sl(lock);

    if (dragged == nullptr)
        return;

    // dragged is cleared and the listener removed before place, so the move back cannot count as
    // dragging and swap cells again.
    auto* entry = dragged;
    dragged = nullptr;

    if (auto* component = entry->component.getComponent())
        component->removeComponentListener(this);

    place(*entry, true);
}

void ComponentLayoutController::changeListenerCallback(juce::ChangeBroadcaster*)
{
    layoutAll(false);
}

void ComponentLayoutController::componentMovedOrResized(juce::Component& component, bool, bool)
{
    const juce::ScopedLock sl(lock);

    if (dragged == nullptr || dragged->component.getComponent() != &component)
        return;

    // The entry whose cell centre is nearest to the dragged component's
    // centre; on equal distances the later entry wins.
    const auto centre = component.getBounds().toFloat().getCentre();
    Entry* nearest = nullptr;
    float nearestDistance = 10000.0f;

    for (auto* entry : entries)
    {
        // Cell centres are compared, not current positions, so a neighbour still being animated
        // counts as being in its new cell.
        const float distance = centre.getDistanceFrom(layout.getCellCentre(entry->cellIndex));
        if (distance < 10000.0f && distance <= nearestDistance)
        {
            nearest = entry;
            nearestDistance = distance;
        }
    }

    if (nearest == nullptr || nearest == dragged)
        return;

    // If the dragged entry has cell 0 and the nearest cell 2, they trade numbers and only the
    // neighbour moves, to cell 0. The dragged one reaches cell 2 when endDrag places it.
    std::swap(nearest->cellIndex, dragged->cellIndex);
    place(*nearest, true);
}
