/*
 * Stacks content components along one axis, with a draggable bar in front of each visible content
 * but the first. Entries pair a content with its bar; updateBars decides which bars show, and
 * layoutEntries sizes and places a range of entries. A drag only moves the bar: beginBarDrag
 * starts listening to it, dragBar sets its bounds within limits, and the resulting
 * componentMovedOrResized call lays out the entries on either side. endBarDrag stops the listening
 * and has to run before the dragged entry is deleted.
 */
#include "app/SplitLayoutComponent.h"

#include <algorithm>

//==============================================================================
SplitLayoutComponent::SplitBarComponent::SplitBarComponent(SplitLayoutComponent& owner)
    : layout(owner)
{
    setRepaintsOnMouseActivity(true);
    setMouseCursor(owner.isVerticalLayout() ? juce::MouseCursor::UpDownResizeCursor
                                            : juce::MouseCursor::LeftEdgeResizeCursor);
}

void SplitLayoutComponent::SplitBarComponent::paint(juce::Graphics& g)
{
    // The look-and-feel asks whether the bar itself is vertical, which is the opposite of the
    // layout: contents stacked from top to bottom have horizontal bars between them.
    getLookAndFeel().drawStretchableLayoutResizerBar(g, getWidth(), getHeight(), !layout.isVerticalLayout(),
                                                     isMouseOver(), isMouseButtonDown());
}

void SplitLayoutComponent::SplitBarComponent::mouseEnter(const juce::MouseEvent&) { repaint(); }
void SplitLayoutComponent::SplitBarComponent::mouseExit(const juce::MouseEvent&) { repaint(); }

void SplitLayoutComponent::SplitBarComponent::mouseDown(const juce::MouseEvent&)
{
    layout.beginBarDrag(this);
    repaint();
}

void SplitLayoutComponent::SplitBarComponent::mouseDrag(const juce::MouseEvent& e)
{
    layout.dragBar(this, e);
}

void SplitLayoutComponent::SplitBarComponent::mouseUp(const juce::MouseEvent&)
{
    layout.endBarDrag();
    repaint();
}

//==============================================================================
SplitLayoutComponent::SplitLayoutComponent(bool isVertical, int thickness)
    : barThickness(thickness), vertical(isVertical)
{
}

SplitLayoutComponent::~SplitLayoutComponent()
{
    // The drag ends first because it still uses the dragged entry's bar, which entries.clear()
    // deletes.
    endBarDrag();

    // The contents can outlive the layout, so they must not keep it as a listener.
    for (auto* entry : entries)
        if (entry->content != nullptr)
            entry->content->removeComponentListener(this);

    entries.clear();
}

void SplitLayoutComponent::addComponent(juce::Component* component, bool fixed)
{
    addComponent(component, -1, fixed);
}

void SplitLayoutComponent::addComponent(juce::Component* component, int index, bool fixed)
{
    // A content may be listed only once, since indexOfContent finds just the first match.
    if (component == nullptr || indexOfContent(component) >= 0)
        return;

    auto entry = std::make_unique<Entry>();
    entry->bar = std::make_unique<SplitBarComponent>(*this);
    entry->content = component;
    entry->fixed = fixed;
    // updateBars does not hide the bar of a hidden content, so the bar has to start out with its
    // content's visibility.
    entry->bar->setVisible(component->isVisible());

    component->addComponentListener(this);
    addChildComponent(component);
    addChildComponent(entry->bar.get());

    // An index below 0 or past the last entry appends. Nothing is laid out here; the new content
    // gets its place at the next layout.
    if (index < 0 || index >= entries.size())
        entries.add(entry.release());
    else
        entries.insert(index, entry.release());

    updateBars();
}

void SplitLayoutComponent::removeComponent(juce::Component* component)
{
    const int index = indexOfContent(component);
    if (index < 0)
        return;

    component->removeComponentListener(this);
    removeEntry(index);
    updateBars();
}

void SplitLayoutComponent::removeEntry(int index)
{
    auto* entry = entries[index];
    // Otherwise draggedEntry would point to a deleted entry at the next mouse move.
    if (entry == draggedEntry)
        endBarDrag();

    entries.remove(index); // deletes the entry and with it its bar
}

void SplitLayoutComponent::setRelayoutOnResize(bool shouldRelayout) { relayoutOnResize = shouldRelayout; }

void SplitLayoutComponent::setRelayoutOnVisibilityChange(bool shouldRelayout)
{
    relayoutOnVisibilityChange = shouldRelayout;
}

void SplitLayoutComponent::setDragMargins(int first, int second, int third, int fourth)
{
    dragMargins[0] = first;
    dragMargins[1] = second;
    dragMargins[2] = third;
    dragMargins[3] = fourth;
}

int SplitLayoutComponent::indexOfContent(const juce::Component* component) const
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getUnchecked(i)->content == component)
            return i;
    return -1;
}

int SplitLayoutComponent::indexOfBar(const juce::Component* bar) const
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getUnchecked(i)->bar.get() == bar)
            return i;
    return -1;
}

void SplitLayoutComponent::updateBars()
{
    bool anyVisible = false;
    // With the contents hidden, visible, visible, this pass shows the bars of the second and
    // third, and the next one hides the second's again, which leaves one bar between the two
    // visible contents.
    for (auto* entry : entries)
        if (entry->content->isVisible())
            entry->bar->setVisible(true);

    // Nothing precedes the first visible content, so it has no bar.
    for (auto* entry : entries)
    {
        if (entry->content->isVisible())
        {
            entry->bar->setVisible(false);
            anyVisible = true;
            break;
        }
    }

    // With no content visible the layout hides itself too. The contents' own flags are read, not
    // whether they are on screen, so showing a content later brings the layout back.
    setVisible(anyVisible);
}

void SplitLayoutComponent::layoutAll()
{
    layoutEntries(0, entries.size() - 1, getLocalBounds());
}

void SplitLayoutComponent::resized()
{
    if (relayoutOnResize)
        layoutAll();
}

void SplitLayoutComponent::componentVisibilityChanged(juce::Component& component)
{
    // During a drag the layout also listens to the bar, whose own visibility changes arrive here
    // and must not start another round.
    if (indexOfContent(&component) < 0)
        return;

    // This hides the bar of a content that has just been hidden, which updateBars alone would not
    // do; updateBars then takes the first visible content's bar away.
    for (auto* entry : entries)
        entry->bar->setVisible(entry->content->isVisible());

    updateBars();

    if (relayoutOnVisibilityChange)
        layoutAll();
}

void SplitLayoutComponent::componentBeingDeleted(juce::Component& component)
{
    // A content deleted by its owner while still in the layout leaves it, so
    // that no entry keeps a dangling pointer.
    const int index = indexOfContent(&component);
    if (index < 0)
        return;

    component.removeComponentListener(this);
    // The entry has to go before updateBars runs, because that reads the content of every entry
    // left.
    removeEntry(index);
    updateBars();
}

// Lays out entries start..end inside area. Along the stacking axis a fixed
// entry keeps its content's size when there is room, the shared entries split
// what is left equally, and the remainder goes to the last entry sized.
void SplitLayoutComponent::layoutEntries(int start, int end, juce::Rectangle<int> area)
{
    // An empty range is normal here: a layout without entries passes an end of -1.
    if (start < 0 || end < start || end >= entries.size())
        return;

    // Working rectangle accessors along the stacking axis.
    auto length = [this](Entry& e) -> int& { return vertical ? e.height : e.width; };

    // The content's present bounds are the starting sizes, so a fixed entry's length is whatever
    // the last layout, drag or outside call left it with.
    for (int i = start; i <= end; ++i)
    {
        auto* e = entries.getUnchecked(i);
        const auto b = e->content->getBounds();
        e->x = b.getX();
        e->y = b.getY();
        e->width = b.getWidth();
        e->height = b.getHeight();
    }

    // The first entry's bar is not counted: in a full layout it is hidden, and in a drag it is the
    // dragged bar, which lies outside the area. A height of 401 with two bars of 8 leaves 385.
    int space = vertical ? area.getHeight() : area.getWidth();
    for (int i = start + 1; i <= end; ++i)
        if (entries.getUnchecked(i)->bar->isVisible())
            space -= barThickness;
    // In an area too small for its bars the contents shrink to 0 instead of getting negative
    // lengths.
    space = std::max(space, 0);

    Entry* lastSized = nullptr;

    for (int i = start; i <= end; ++i)
    {
        auto* e = entries.getUnchecked(i);
        if (! e->fixed || ! e->content->isVisible())
            continue;

        // Earlier fixed entries are served first: with 100 left, lengths of 60 and 70 become 60
        // and 40, and nothing remains for the shared entries.
        const int contentLength = length(*e);
        length(*e) = std::min(space, contentLength);
        space = std::max(space - contentLength, 0);
        lastSized = e;
    }

    int sharedCount = 0;
    for (int i = start; i <= end; ++i)
    {
        auto* e = entries.getUnchecked(i);
        if (! e->fixed && e->content->isVisible())
            ++sharedCount;
    }

    if (sharedCount > 0)
    {
        // Of 385, a fixed entry of 100 leaves 285; two shared entries get 142 each, and the 1 lost
        // in the division stays in space.
        const int share = space / sharedCount;
        for (int i = start; i <= end; ++i)
        {
            auto* e = entries.getUnchecked(i);
            if (e->fixed || ! e->content->isVisible())
                continue;

            length(*e) = share;
            space -= share;
            lastSized = e;
        }
    }

    // The leftover goes to the last shared entry, here 143, so the area is filled exactly. Without
    // shared entries the last visible fixed one grows instead.
    if (space > 0 && lastSized != nullptr)
        length(*lastSized) += space;

    // Each bar is placed just before its content. In the example the contents start at 0, 108 and
    // 258, the bars at 100 and 250, and the last content ends at 401.
    int pos = vertical ? area.getY() : area.getX();
    for (int i = start; i <= end; ++i)
    {
        auto* e = entries.getUnchecked(i);
        if (! e->content->isVisible())
            continue;

        if (i != start && e->bar->isVisible())
        {
            if (vertical)
                e->bar->setBounds(area.getX(), pos, area.getWidth(), barThickness);
            else
                e->bar->setBounds(pos, area.getY(), barThickness, area.getHeight());
            pos += barThickness;
        }

        if (vertical)
            e->content->setBounds(area.getX(), pos, area.getWidth(), e->height);
        else
            e->content->setBounds(pos, area.getY(), e->width, area.getHeight());
        pos += length(*e);
    }
}

int SplitLayoutComponent::countVisibleBars(int first, int last) const
{
    int count = 0;
    for (int i = std::max(first, 0); i <= last && i < entries.size(); ++i)
        if (entries.getUnchecked(i)->bar->isVisible())
            ++count;
    return count;
}

// The area the bar of entry b may move in: the layout's bounds less the bars
// before and after it, and at least the first drag margin away from the left.
juce::Rectangle<int> SplitLayoutComponent::dragRectangleFor(int b) const
{
    const auto bounds = getLocalBounds();

    int start = vertical ? bounds.getY() : bounds.getX();
    int end = vertical ? bounds.getBottom() : bounds.getRight();
    // Room is kept for the other visible bars, so they still fit when the contents between them
    // shrink to 0. With a height of 400, bars of 8 and four visible entries, the bar of entry 2
    // may cover 8 to 392.
    start += barThickness * countVisibleBars(1, b - 1);
    end -= barThickness * countVisibleBars(b + 1, entries.size() - 1);

    int len = end - start;
    // When the other bars use up the whole length, the range collapses to an empty one at its end.
    if (len < 1)
    {
        if (end < start)
            start = end;
        len = 0;
    }

    juce::Rectangle<int> r = vertical ? juce::Rectangle<int>(bounds.getX(), start, bounds.getWidth(), len)
                                      : juce::Rectangle<int>(start, bounds.getY(), len, bounds.getHeight());

    // The left edge moves to the margin while the right edge stays: x 0 and width 400 with a
    // margin of 150 become x 150 and width 250.
    if (r.getX() < dragMargins[0])
    {
        const int newX = dragMargins[0];
        const int newWidth = std::max(r.getWidth() + r.getX() - newX, 0);
        r = { newX, r.getY(), newWidth, r.getHeight() };
    }
    return r;
}

void SplitLayoutComponent::beginBarDrag(SplitBarComponent* bar)
{
    // A drag still open would leave the layout listening to the other bar.
    endBarDrag();

    const int index = indexOfBar(bar);
    if (index < 0)
        return;

    draggedEntry = entries.getUnchecked(index);
    // Listening only during a drag keeps an ordinary layout, which also moves the bars, from
    // setting off componentMovedOrResized for them.
    bar->addComponentListener(this);

    // The limits are taken once and hold for the whole drag, and the start position is what the
    // mouse offset is added to.
    const auto r = dragRectangleFor(index);
    dragger.startX = bar->getX();
    dragger.startY = bar->getY();
    dragger.x = r.getX();
    dragger.y = r.getY();
    dragger.width = r.getWidth();
    dragger.height = r.getHeight();
}

void SplitLayoutComponent::dragBar(SplitBarComponent* bar, const juce::MouseEvent& e)
{
    if (draggedEntry == nullptr || draggedEntry->bar.get() != bar)
        return;

    // The offset is measured in screen terms, so it stays right while the bar
    // itself moves under the mouse.
    const auto offset = e.getOffsetFromDragStart();
    int x = dragger.startX + offset.x;
    int y = dragger.startY + offset.y;

    // The far limit is applied last and wins if the range is shorter than the bar. A bar as tall
    // as the range has a single possible y, so it can only move sideways.
    y = std::max(y, dragger.y);
    y = std::min(y, dragger.y + dragger.height - bar->getHeight());
    x = std::max(x, dragger.x);
    x = std::min(x, dragger.x + dragger.width - bar->getWidth());

    bar->setBounds(x, y, bar->getWidth(), bar->getHeight());
}

void SplitLayoutComponent::componentMovedOrResized(juce::Component& component, bool, bool)
{
    // The contents report here as well, and the calls below move them, so without this test the
    // layout would call itself again.
    if (draggedEntry == nullptr || &component != draggedEntry->bar.get())
        return;

    // The two sides are laid out separately, and that is how a drag resizes fixed entries. With a
    // height of 400, a bar of 8 dragged to y 250 and one fixed entry of 100 after it, that entry
    // gets 142: its own 100 plus the leftover 42.
    const int b = entries.indexOf(draggedEntry);
    const auto bounds = getLocalBounds();
    const auto barBounds = component.getBounds();

    // Before the bar: from the layout's start up to the bar.
    if (vertical)
    {
        // Taking the smaller value keeps the height from going negative if the bar lies above the
        // layout's top.
        const int top = std::min(barBounds.getY(), bounds.getY());
        layoutEntries(0, b - 1, { bounds.getX(), top, bounds.getWidth(), barBounds.getY() - top });
    }
    else
    {
        const int left = std::min(barBounds.getX(), bounds.getX());
        layoutEntries(0, b - 1, { left, bounds.getY(), barBounds.getX() - left, bounds.getHeight() });
    }

    // From the dragged entry on: after the bar's far edge. The dragged bar
    // is the first of this range, so it is not moved.
    if (vertical)
    {
        const int top = barBounds.getBottom();
        layoutEntries(b, entries.size() - 1,
                      { bounds.getX(), top, bounds.getWidth(), std::max(bounds.getBottom() - top, 0) });
    }
    else
    {
        const int left = barBounds.getRight();
        layoutEntries(b, entries.size() - 1,
                      { left, bounds.getY(), std::max(bounds.getRight() - left, 0), bounds.getHeight() });
    }
}

void SplitLayoutComponent::endBarDrag()
{
    // The listener is removed while the entry is still known, since the bar is reached through it.
    // Without a drag this does nothing, so it can be called at any time.
    if (draggedEntry != nullptr)
        draggedEntry->bar->removeComponentListener(this);

    draggedEntry = nullptr;
}
