// The generic tree layer: an item's name and defaults, finding its own kind
// of view, its selected-row painting, its cut-short names, and a component
// that builds its root and view.
#include "tree/GenericTreeView.h"

#include <gtest/gtest.h>

namespace
{
GenericTreeViewItem* newItem(const juce::String& name)
{
    return new GenericTreeViewItem(name, true, true, true, true);
}

TEST(GenericTreeItem, NameRefusesEmptyText)
{
    GenericTreeViewItem item("Crate", false, false, false, false);
    EXPECT_EQ(item.getName(), "Crate");
    EXPECT_EQ(item.getUniqueName(), "Crate");

    EXPECT_FALSE(item.setName({}));
    EXPECT_EQ(item.getName(), "Crate");

    EXPECT_TRUE(item.setName("Renamed"));
    EXPECT_EQ(item.getName(), "Renamed");
    EXPECT_EQ(item.getUniqueName(), "Renamed");

    // A blank is a name.
    EXPECT_TRUE(item.setName(" "));
    EXPECT_EQ(item.getName(), " ");

    EXPECT_EQ(item.getItemHeight(), 20);
    EXPECT_EQ(item.getIconWidth(), 0);
}

TEST(GenericTreeItem, OwnerViewOnlyWhenItIsAGenericView)
{
    auto root = std::unique_ptr<GenericTreeViewItem>(newItem("root"));
    auto* child = newItem("child");
    root->addSubItem(child);

    // Not in a view yet.
    EXPECT_EQ(child->getOwnerGenericTreeView(), nullptr);
    EXPECT_FALSE(child->isOwnerRenaming());
    // Only an item with children might open.
    EXPECT_TRUE(root->mightContainSubItems());
    EXPECT_FALSE(child->mightContainSubItems());

    {
        GenericTreeView view;
        view.setRootItem(root.get());
        EXPECT_EQ(child->getOwnerGenericTreeView(), &view);
        EXPECT_EQ(root->getOwnerGenericTreeView(), &view);
        EXPECT_FALSE(view.isRenaming());
        EXPECT_FALSE(child->isOwnerRenaming());
        EXPECT_TRUE(root->mightContainSubItems());

        // Showing and renaming a null item is refused quietly.
        GenericTreeViewItem::showAndRename(nullptr);
        view.startRename(nullptr);
        EXPECT_FALSE(view.isRenaming());
        view.setRootItem(nullptr);
    }

    // A framework view that is not a generic one does not count.
    juce::TreeView plain;
    plain.setRootItem(root.get());
    EXPECT_EQ(child->getOwnerGenericTreeView(), nullptr);
    EXPECT_FALSE(child->isOwnerRenaming());
    plain.setRootItem(nullptr);
}

TEST(GenericTreeItem, SelectedRowsGetTheSelectionBackground)
{
    GenericTreeView view;
    auto root = std::unique_ptr<GenericTreeViewItem>(newItem("root"));
    auto* child = newItem("child");
    root->addSubItem(child);
    view.setRootItem(root.get());

    // The left margin of the row (before the text at x = 8) shows only the
    // background: nothing for an unselected row, the selection colour at
    // half opacity for a selected one.
    auto paintedMargin = [child](bool selected) {
        child->setSelected(selected, true);
        juce::Image image(juce::Image::ARGB, 120, 20, true);
        {
            juce::Graphics g(image);
            g.fillAll(juce::Colours::black);
            child->paintItem(g, 120, 20);
        }
        return image.getPixelAt(3, 10);
    };

    EXPECT_EQ(paintedMargin(false), juce::Colours::black);
    const auto expected = juce::Colours::black.overlaidWith(juce::Colour(0xff465dc0).withAlpha(0.5f));
    const auto selected = paintedMargin(true);
    EXPECT_NEAR(selected.getRed(), expected.getRed(), 1);
    EXPECT_NEAR(selected.getGreen(), expected.getGreen(), 1);
    EXPECT_NEAR(selected.getBlue(), expected.getBlue(), 1);

    view.setRootItem(nullptr);
}

// A software renderer that notes every glyph it is asked to draw.
class GlyphRecorder : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    explicit GlyphRecorder(const juce::Image& image) : juce::LowLevelGraphicsSoftwareRenderer(image) {}

    void drawGlyph(int glyphNumber, const juce::AffineTransform& t) override
    {
        glyphs.add(glyphNumber);
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyph(glyphNumber, t);
    }

    juce::Array<int> glyphs;
};

TEST(GenericTreeItem, NameTooLongForTheRowEndsInAnEllipsis)
{
    // The glyphs of a text in the row's font, as the row draws them.
    auto glyphsOf = [](const juce::String& text) {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        juce::Font(14.0f).getGlyphPositions(text, glyphs, offsets);
        return glyphs;
    };
    const int dot = glyphsOf(".").getFirst();

    struct Case
    {
        const char* name;
        int rowWidth;
        bool cut;
    };
    const Case cases[] = {
        { "Crate", 200, false },
        { "Deep House Classics Collection Volume Twelve", 90, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GenericTreeViewItem item(c.name, false, false, false, false);
        juce::Image image(juce::Image::ARGB, c.rowWidth, 20, true);
        GlyphRecorder recorder(image);
        {
            juce::Graphics g(recorder);
            item.paintItem(g, c.rowWidth, 20);
        }
        const auto drawn = recorder.glyphs;
        const auto full = glyphsOf(c.name);
        ASSERT_FALSE(full.contains(dot));
        if (! c.cut)
        {
            EXPECT_EQ(drawn, full);
            continue;
        }
        // A name cut short says so: its start, then "..." where the rest
        // would be, so it does not read as a shorter, complete name.
        ASSERT_GE(drawn.size(), 4);
        EXPECT_LT(drawn.size(), full.size());
        EXPECT_EQ(drawn[0], full[0]);
        const int n = drawn.size();
        EXPECT_EQ(drawn[n - 1], dot);
        EXPECT_EQ(drawn[n - 2], dot);
        EXPECT_EQ(drawn[n - 3], dot);
    }
}

// A component whose root is a small two-level tree.
class TwoLevelComponent : public GenericTreeViewComponent
{
public:
    explicit TwoLevelComponent(bool withRoot) { initialise(withRoot ? this : nullptr); }
    ~TwoLevelComponent() override
    {
        deleteTreeView();
        deleteRootItem();
    }

protected:
    bool createRootItem(void* param) override
    {
        if (param == nullptr)
            return GenericTreeViewComponent::createRootItem(param);
        rootItem.reset(newItem("root"));
        rootItem->addSubItem(newItem("a"));
        return true;
    }
};

TEST(GenericTreeComponent, BuildsItsViewOverItsRoot)
{
    TwoLevelComponent withRoot(true);
    EXPECT_EQ(withRoot.getWidth(), 600);
    EXPECT_EQ(withRoot.getHeight(), 400);
    ASSERT_NE(withRoot.getRootItem(), nullptr);
    ASSERT_NE(withRoot.getTreeView(), nullptr);
    EXPECT_EQ(withRoot.getTreeView()->getRootItem(), withRoot.getRootItem());
    EXPECT_EQ(withRoot.getTreeView()->getParentComponent(), &withRoot);
    EXPECT_EQ(withRoot.getTreeView()->getBounds(), withRoot.getLocalBounds());

    withRoot.setSize(300, 200);
    EXPECT_EQ(withRoot.getTreeView()->getBounds(), juce::Rectangle<int>(0, 0, 300, 200));

    // The base builds no root; the view is still made, empty.
    TwoLevelComponent withoutRoot(false);
    EXPECT_EQ(withoutRoot.getRootItem(), nullptr);
    ASSERT_NE(withoutRoot.getTreeView(), nullptr);
    EXPECT_EQ(withoutRoot.getTreeView()->getRootItem(), nullptr);
}
} // namespace
