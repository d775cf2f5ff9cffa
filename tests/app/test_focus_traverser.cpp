// The main window's keyboard focus order: the search field, the two tree
// views, the five browser columns and the track table, walked forwards and
// backwards with wrap-around over a window shown on the test display.
#include "app/ODJKeyboardFocusTraverser.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
// A window holding one component per pane, all listed in the focus order of
// the main window, plus a component inside the second browser column and one
// outside every listed pane.
class PaneWindow
{
public:
    static inline const std::vector<std::string> paneOrder = { "search", "library", "target", "col0", "col1",
                                                               "col2",   "col3",    "col4",   "table" };

    PaneWindow()
    {
        top.setSize(600, 400);
        int x = 0;
        for (const auto& name : paneOrder)
        {
            auto& c = add(name, top);
            c.setBounds(x, 0, 60, 100);
            x += 62;
        }
        add("inner", *panes["col1"]).setBounds(2, 2, 20, 20);
        add("deeper", *panes["inner"]).setBounds(1, 1, 5, 5);
        add("outside", top).setBounds(0, 200, 60, 60);

        top.addToDesktop(0);
        top.setVisible(true);
    }

    ~PaneWindow() { top.removeFromDesktop(); }

    juce::Component* operator[](const std::string& name) { return name.empty() ? nullptr : panes.at(name).get(); }

    std::string nameOf(juce::Component* c) const
    {
        if (c == nullptr)
            return "(null)";
        for (const auto& [name, pane] : panes)
            if (pane.get() == c)
                return name;
        return "(unknown)";
    }

    // The traverser of the main window: the panes in their order, with the
    // two tree views known to the pass-over rule.
    std::unique_ptr<ODJKeyboardFocusTraverser> makeTraverser(const bool& targetDatabaseShown)
    {
        auto traverser = std::make_unique<ODJKeyboardFocusTraverser>();
        for (const auto& name : paneOrder)
            traverser->addComponent((*this)[name]);
        auto* library = (*this)["library"];
        auto* target = (*this)["target"];
        traverser->setPaneStateProvider([library, target, &targetDatabaseShown] {
            return ODJKeyboardFocusTraverser::PaneState { library, target, targetDatabaseShown };
        });
        return traverser;
    }

    juce::Component top;

private:
    juce::Component& add(const std::string& name, juce::Component& parent)
    {
        auto c = std::make_unique<juce::Component>(juce::String(name));
        parent.addAndMakeVisible(*c);
        auto& ref = *c;
        panes[name] = std::move(c);
        return ref;
    }

    std::map<std::string, std::unique_ptr<juce::Component>> panes;
};

struct MoveCase
{
    const char* current;
    bool forward;
    bool targetDatabaseShown;
    std::set<std::string> disabled;
    std::set<std::string> hidden;
    const char* expected;
};

// A top-level component on the test display, taken off it at the end, and
// a focus order listing the given components in turn.
struct ShownTop
{
    ShownTop() { top.setSize(300, 100); }
    ~ShownTop() { top.removeFromDesktop(); }
    void show()
    {
        top.addToDesktop(0);
        top.setVisible(true);
    }
    juce::Component top;
};

void list(ODJKeyboardFocusTraverser& traverser, std::initializer_list<juce::Component*> components)
{
    for (auto* component : components)
        traverser.addComponent(component);
}
} // namespace

TEST(FocusTraverser, MovesThroughThePanesOfTheMainWindow)
{
    const std::set<std::string> allPanes(PaneWindow::paneOrder.begin(), PaneWindow::paneOrder.end());
    const MoveCase cases[] = {
        // Next and previous from each pane, the table showing the library.
        { "search", true, false, {}, {}, "library" },
        { "library", true, false, {}, {}, "col0" },  // the target tree is passed over
        { "col0", true, false, {}, {}, "col1" },
        { "col1", true, false, {}, {}, "col2" },
        { "col2", true, false, {}, {}, "col3" },
        { "col3", true, false, {}, {}, "col4" },
        { "col4", true, false, {}, {}, "table" },
        { "table", true, false, {}, {}, "search" },  // wraps
        { "search", false, false, {}, {}, "table" },  // wraps
        { "library", false, false, {}, {}, "search" },
        { "col0", false, false, {}, {}, "library" },
        { "col1", false, false, {}, {}, "col0" },
        { "table", false, false, {}, {}, "col4" },
        // The table showing the target database: the library tree is passed over.
        { "search", true, true, {}, {}, "target" },
        { "target", true, true, {}, {}, "col0" },
        { "col0", false, true, {}, {}, "target" },
        { "target", false, true, {}, {}, "search" },
        // A tree view that currently has the focus still moves on.
        { "target", true, false, {}, {}, "col0" },
        { "library", false, true, {}, {}, "search" },
        // Disabled and hidden panes are passed over.
        { "col1", true, false, { "col2", "col3" }, {}, "col4" },
        { "col4", true, false, {}, { "table" }, "search" },
        { "search", false, false, {}, { "table", "col4" }, "col3" },
        { "search", true, false, { "library" }, {}, "col0" },
        // Nothing else can take the focus: it stays.
        { "col2", true, false, { "search", "library", "target", "col0", "col1", "col3", "col4", "table" }, {}, "col2" },
        { "col2", false, false, {}, { "search", "library", "col0", "col1", "col3", "col4", "table" }, "col2" },
        // Inside a listed pane: moves from that pane.
        { "inner", true, false, {}, {}, "col2" },
        { "deeper", false, false, {}, {}, "col0" },
        { "deeper", true, false, { "col2" }, {}, "col3" },
        // Outside every pane: the first or the last pane, or the next usable one.
        { "outside", true, false, {}, {}, "search" },
        { "outside", false, false, {}, {}, "table" },
        { "outside", true, false, { "search" }, {}, "library" },
        { "outside", false, false, {}, { "table" }, "col4" },
        { "outside", true, true, { "search" }, {}, "target" },
        { "outside", true, false, allPanes, {}, "outside" },
        { "", true, false, {}, {}, "search" },
    };

    PaneWindow window;
    ASSERT_TRUE(window["search"]->isShowing()) << "the test needs a display";

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.forward ? "next after " : "previous before ") << c.current
                                        << (c.targetDatabaseShown ? " (target shown)" : ""));
        for (const auto& name : PaneWindow::paneOrder)
        {
            window[name]->setEnabled(c.disabled.count(name) == 0);
            window[name]->setVisible(c.hidden.count(name) == 0);
        }

        const bool targetShown = c.targetDatabaseShown;
        auto traverser = window.makeTraverser(targetShown);
        auto* current = window[c.current];
        auto* result = c.forward ? traverser->getNextComponent(current) : traverser->getPreviousComponent(current);
        EXPECT_EQ(window.nameOf(result), c.expected);
    }
}

TEST(FocusTraverser, OrderOfThreeWithTheMiddleDisabled)
{
    ShownTop shown;
    juce::Component a, b, c, insideB;
    for (auto* pane : { &a, &b, &c })
        shown.top.addAndMakeVisible(*pane);
    b.addAndMakeVisible(insideB);
    shown.show();
    b.setEnabled(false);

    ODJKeyboardFocusTraverser traverser;
    list(traverser, { &a, &b, &c });

    EXPECT_EQ(traverser.getNextComponent(&a), &c);
    EXPECT_EQ(traverser.getNextComponent(&c), &a);
    EXPECT_EQ(traverser.getPreviousComponent(&a), &c);
    EXPECT_EQ(traverser.getNextComponent(&insideB), &c);
    EXPECT_EQ(traverser.getPreviousComponent(&insideB), &a);
}

TEST(FocusTraverser, AListedComponentInsideAnotherListedOneMovesFromItsOwnPlace)
{
    // A pane and a field inside it are both listed: the field moves from its
    // own position, not from the pane that contains it, whether the pane is
    // listed before it or after it (the field first in the list).
    ShownTop shown;
    juce::Component pane, field, other;
    shown.top.addAndMakeVisible(pane);
    pane.addAndMakeVisible(field);
    shown.top.addAndMakeVisible(other);
    shown.show();

    ODJKeyboardFocusTraverser traverser;
    list(traverser, { &pane, &field, &other });

    EXPECT_EQ(traverser.getNextComponent(&field), &other);
    EXPECT_EQ(traverser.getPreviousComponent(&field), &pane);
    EXPECT_EQ(traverser.getNextComponent(&pane), &field);

    ODJKeyboardFocusTraverser fieldFirst;
    list(fieldFirst, { &field, &pane, &other });

    EXPECT_EQ(fieldFirst.getNextComponent(&field), &pane);
    EXPECT_EQ(fieldFirst.getPreviousComponent(&field), &other);
    EXPECT_EQ(fieldFirst.getNextComponent(&pane), &other);
}

TEST(FocusTraverser, EmptyOrderAndDeletedEntries)
{
    ShownTop shown;
    juce::Component a, c;
    auto b = std::make_unique<juce::Component>();
    for (auto* pane : { &a, b.get(), &c })
        shown.top.addAndMakeVisible(*pane);
    shown.show();

    ODJKeyboardFocusTraverser empty;
    EXPECT_EQ(empty.getNextComponent(&a), &a);
    EXPECT_EQ(empty.getPreviousComponent(nullptr), nullptr);

    ODJKeyboardFocusTraverser traverser;
    list(traverser, { &a, b.get(), &c });
    EXPECT_EQ(traverser.getNextComponent(&a), b.get());

    b.reset(); // a pane deleted while listed is passed over
    EXPECT_EQ(traverser.getNextComponent(&a), &c);
    EXPECT_EQ(traverser.getPreviousComponent(&c), &a);
}

TEST(FocusTraverser, AddComponentInsertsAtTheClampedIndex)
{
    juce::Component a, b, c, d, e;
    ODJKeyboardFocusTraverser traverser;

    struct Step
    {
        juce::Component* component;
        int index;
        std::vector<juce::Component*> order;
    };
    const Step steps[] = {
        { &a, 5, { &a } },            // an empty list appends whatever the index
        { nullptr, -1, { &a } },      // null is ignored
        { &b, -1, { &a, &b } },       // -1 appends
        { &c, 0, { &c, &a, &b } },
        { &d, 99, { &c, &a, &d, &b } },   // clamped to the last index
        { &e, -7, { &e, &c, &a, &d, &b } }, // clamped to 0
    };

    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        traverser.addComponent(steps[i].component, steps[i].index);
        ASSERT_EQ(traverser.getNumComponents(), (int) steps[i].order.size());
        for (int k = 0; k < traverser.getNumComponents(); ++k)
            EXPECT_EQ(traverser.getComponent(k), steps[i].order[(size_t) k]) << "position " << k;
    }
    EXPECT_EQ(traverser.getComponent(5), nullptr);
}

TEST(FocusTraverser, TabMovesTheKeyboardFocusInTheWindow)
{
    // A window whose traverser is the focus order: moving the focus from a
    // pane goes where the traverser says.
    struct Window : juce::Component
    {
        juce::Component first { "first" }, second { "second" }, third { "third" };
        Window()
        {
            for (auto* c : { &first, &second, &third })
            {
                c->setWantsKeyboardFocus(true);
                addAndMakeVisible(*c);
                c->setBounds(0, 0, 10, 10);
            }
            setSize(100, 100);
        }
        std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override
        {
            auto t = std::make_unique<ODJKeyboardFocusTraverser>();
            t->addComponent(&third);
            t->addComponent(&first);
            t->addComponent(&second);
            return t;
        }
    } window;
    window.setFocusContainerType(juce::Component::FocusContainerType::keyboardFocusContainer);
    window.addToDesktop(0);
    window.setVisible(true);

    window.third.grabKeyboardFocus();
    if (! window.third.hasKeyboardFocus(false))
    {
        window.removeFromDesktop();
        GTEST_SKIP() << "the display gives no keyboard focus";
    }

    window.third.moveKeyboardFocusToSibling(true);
    EXPECT_TRUE(window.first.hasKeyboardFocus(false));
    window.first.moveKeyboardFocusToSibling(false);
    EXPECT_TRUE(window.third.hasKeyboardFocus(false));
    window.third.moveKeyboardFocusToSibling(false);
    EXPECT_TRUE(window.second.hasKeyboardFocus(false));

    window.removeFromDesktop();
}
