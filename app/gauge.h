#pragma once

#include <QWidget>

// A horizontal bar gauge on a scale of 0 to 1000: pure blue fills it from the left, in
// proportion to its value, over a light grey ground. Fractional values show exactly: the
// column where the fill ends is shaded by how much of it is covered.
class Gauge : public QWidget
{
    Q_OBJECT
public:
    static constexpr double Max = 1000.0;

    explicit Gauge(QWidget* parent = nullptr);

    double value() const { return m_value; }
    // Values outside 0 to 1000 are held at the nearer end; NaN counts as 0.
    void setValue(double value);

    // The width in pixels that `value` fills in a bar `width` pixels wide, unrounded.
    static double fillWidth(double value, int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0.0;
};
