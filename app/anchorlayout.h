#pragma once

#include <QLayout>
#include <QRect>

#include <vector>

class QLabel;

// Places labels that size themselves to their text while one edge, or their centre, stays
// where the window's design puts it. A label's new text reaches the layout before setText()
// returns (the label's updateGeometry() invalidates its parent's layout), so the label has
// its new size at once, shown or not. Other controls are placed by hand and are no items.
class AnchorLayout : public QLayout
{
public:
    enum Edge
    {
        Left,
        Right,
        Centre
    };

    explicit AnchorLayout(QWidget* parent);
    ~AnchorLayout() override;

    // `design` is the label's place when empty; its `edge` is kept for any text.
    void addLabel(QLabel* label, Edge edge, const QRect& design);

    // The place of a label showing text of size `text` (invalid: no text). A centre that
    // falls on a half pixel keeps the label's left edge on the pixel to its left.
    static QRect fit(Edge edge, const QRect& design, const QSize& text);

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;
    void invalidate() override;

private:
    struct Anchored
    {
        QLayoutItem* item;
        Edge edge;
        QRect design;
    };

    void refit();

    std::vector<Anchored> m_items;
    bool m_fitting = false;
};
