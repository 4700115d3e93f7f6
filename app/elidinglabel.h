#pragma once

#include <QLabel>

// A one-line label whose text, when wider than the label, ends in "…" instead of losing
// both of its ends to the centring: the beginning of a long track name stays readable.
class ElidingLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
};
