#include "gauge.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

Gauge::Gauge(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Gauge::setValue(double value)
{
    value = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, Max);
    if (value != m_value) {
        m_value = value;
        update();
    }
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
