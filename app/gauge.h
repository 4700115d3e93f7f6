#pragma once

#include <QElapsedTimer>
#include <QWidget>

#include <optional>

// Lets something happen at most once per interval: the first time at once, then only when
// the interval has passed since the last time it was let through.
class RateLimit
{
public:
    explicit RateLimit(qint64 intervalMs) : m_interval(intervalMs) {}
    bool allow(qint64 nowMs);

private:
    qint64 m_interval;
    std::optional<qint64> m_last;
};

// A horizontal bar gauge on a scale of 0 to 1000: pure blue fills it from the left, in
// proportion to its value, over a light grey ground. Fractional values show exactly: the
// column where the fill ends is shaded by how much of it is covered. A screen reader is told
// of a new value once a second at most; it can read the value whenever it asks.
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
    void tellScreenReader();

    double m_value = 0.0;
    QElapsedTimer m_clock;
    RateLimit m_tell{1000}; // value-change events for screen readers
};
