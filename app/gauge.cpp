#include "gauge.h"

#include <QAccessible>
#include <QPainter>

#include <algorithm>
#include <cmath>

bool RateLimit::allow(qint64 nowMs)
{
    if (m_last && nowMs - *m_last < m_interval) {
        return false;
    }
    m_last = nowMs;
    return true;
}

Gauge::Gauge(QWidget* parent) : QWidget(parent)
{
    m_clock.start();
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Gauge::setValue(double value)
{
    value = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, Max);
    if (value != m_value) {
        m_value = value;
        update();
        tellScreenReader();
    }
}

void Gauge::tellScreenReader()
{
    // Every status report moves the bar; an event each time would flood a screen reader.
    if (!QAccessible::isActive() || !m_tell.allow(m_clock.elapsed())) {
        return;
    }
    QAccessibleValueChangeEvent event(this, m_value);
    QAccessible::updateAccessibility(&event);
}

double Gauge::fillWidth(double value, int width)
{
    return width * std::clamp(value, 0.0, Max) / Max;
}

void Gauge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(192, 192, 192));
    // Antialiased, so the last column gets its share of blue instead of a rounded edge.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(0, 0, fillWidth(m_value, width()), height()), QColor(0, 0, 255));
}
