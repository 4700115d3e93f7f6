/*
 * Keeps labels anchored by an edge or centre of their design rectangle while their size follows
 * the text. addLabel(), setGeometry() and invalidate() end in refit(), which passes each label's
 * size hint through fit(). The layout owns its items, though not the widgets in them; takeAt()
 * hands an item over to the caller.
 */
#include "anchorlayout.h"

#include <QLabel>

AnchorLayout::AnchorLayout(QWidget* parent) : QLayout(parent)
{
    // The window keeps the size it was given: this layout sets no limits on it.
    setSizeConstraint(QLayout::SetNoConstraint);
    setContentsMargins(0, 0, 0, 0);
}

AnchorLayout::~AnchorLayout()
{
    for (const Anchored& a : m_items) {
        delete a.item;
    }
}

void AnchorLayout::addLabel(QLabel* label, Edge edge, const QRect& design)
{
    // addWidget() calls addItem() before it returns, so the entry at the back is this label's.
    addWidget(label);
    m_items.back().edge = edge;
    m_items.back().design = design;
    refit();
}

QRect AnchorLayout::fit(Edge edge, const QRect& design, const QSize& text)
{
    if (!text.isValid()) {
        return design;
    }
    const int width = text.width();
    int left = design.left();
    if (edge == Right) {
        left = design.left() + design.width() - width;
    } else if (edge == Centre) {
        // Doubled to stay in whole numbers. Design left 10 and width 5 with a text 8 wide: 25 - 8
        // = 17, halved to 8.
        const int twiceCentre = 2 * design.left() + design.width();
        left = (twiceCentre - width) >> 1; // floor, also below 0
    }
    return {left, design.top(), width, text.height()};
}

void AnchorLayout::addItem(QLayoutItem* item)
{
    m_items.push_back({item, Left, item->geometry()});
}

QLayoutItem* AnchorLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? m_items[index].item : nullptr;
}

QLayoutItem* AnchorLayout::takeAt(int index)
{
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    QLayoutItem* item = m_items[index].item;
    m_items.erase(m_items.begin() + index);
    return item;
}

int AnchorLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QSize AnchorLayout::sizeHint() const
{
    return {};
}

void AnchorLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    refit();
}

void AnchorLayout::invalidate()
{
    QLayout::invalidate();
    refit();
}

void AnchorLayout::refit()
{
    // Resizing a label can invalidate this layout and so lead back here; the flag ends that
    // recursion.
    if (m_fitting) {
        return;
    }
    m_fitting = true;
    for (const Anchored& a : m_items) {
        QWidget* widget = a.item->widget();
        if (!widget) {
            continue;
        }
        const auto* label = qobject_cast<const QLabel*>(widget);
        const QSize text = label && label->text().isEmpty() ? QSize() : widget->sizeHint();
        widget->setGeometry(fit(a.edge, a.design, text));
    }
    m_fitting = false;
}
