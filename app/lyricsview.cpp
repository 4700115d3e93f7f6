#include "lyricsview.h"

#include "lyrics.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

const QString NoLyrics = QStringLiteral("No lyrics");
const QString Name = QStringLiteral("Lyrics");
const QString PausedName = QStringLiteral("Lyrics \u2014 Paused");
const QString Paused = QStringLiteral("Paused");
constexpr qreal Margin = 12;

} // namespace

struct LyricsView::Row
{
    QTextLayout layout;
    qreal top = 0;    // with the gap above it
    qreal height = 0; // the gap included
    int line = -1;    // -1 for a header
    int start = 0;    // where the row's text begins in the words (lines only)

    QRectF span(int from, int to, qreal offset, qreal width) const;
};

LyricsView::LyricsView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("LyricsView"));
    setAccessibleName(Name);
    setFocusPolicy(Qt::StrongFocus); // the keys scroll the words
    setMinimumSize(120, 60);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 1.5);
    setFont(f);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    m_scroll.setDuration(ScrollMs);
    m_scroll.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_scroll, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_offset = v.toReal();
        update();
    });
}

LyricsView::~LyricsView() = default;

void LyricsView::setLyrics(std::shared_ptr<const Lyrics> lyrics)
{
    m_lyrics = std::move(lyrics);
    m_sung = -1;
    m_scroll.stop();
    m_offset = 0;
    layoutRows();
    update();
    Q_EMIT wordsChanged();
}

void LyricsView::setSung(int syllable)
{
    if (!m_lyrics)
        return;
    syllable = std::clamp(syllable, -1, int(m_lyrics->syllables().size()) - 1);
    if (syllable == m_sung)
        return;
    const int line = currentLine();
    const qreal target = targetOffset();
    const int before = m_sung;
    m_sung = syllable;
    if (currentLine() == line && line >= 0 && targetOffset() == target) {
        // Within one screen line only what changed is painted (a jump within a long line may
        // change several).
        updateSung(before, syllable);
        return;
    }
    // A new line, or a new screen line of a long one, comes into view.
    update();
    scrollToCurrent(isVisible());
    if (currentLine() != line) {
        Q_EMIT currentLineChanged();
    }
}

int LyricsView::currentLine() const
{
    if (!m_lyrics || m_sung < 0)
        return -1;
    return m_lyrics->syllables()[size_t(m_sung)].line;
}

QString LyricsView::currentLineText() const
{
    return m_lyrics ? m_lyrics->lineText(currentLine()) : QString();
}

void LyricsView::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    update();
    setAccessibleName(paused ? PausedName : Name);
    // Told whether or not a screen reader is known to listen: it is rare, and one may start.
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

QString LyricsView::wordsText() const
{
    if (!m_lyrics || m_lyrics->isEmpty())
        return NoLyrics;
    return m_lyrics->plainText();
}

void LyricsView::layoutRows()
{
    m_rows.clear();
    m_height = 0;
    if (!m_lyrics || m_lyrics->isEmpty())
        return;
    const qreal width = std::max<qreal>(1, this->width() - 2 * Margin);
    const QFontMetricsF metrics(font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal y = Margin;
    const auto add = [&](const QString& text, const QFont& font, qreal gap, int line, int start) {
        auto row = std::make_unique<Row>();
        row->line = line;
        row->start = start;
        row->top = y;
        row->layout.setText(text);
        row->layout.setFont(font);
        row->layout.setTextOption(option);
        // The shaped glyphs are kept: without them each paint would shape the whole line again.
        row->layout.setCacheEnabled(true);
        row->layout.beginLayout();
        qreal h = gap;
        for (QTextLine l = row->layout.createLine(); l.isValid(); l = row->layout.createLine()) {
            l.setLineWidth(width);
            l.setPosition({Margin, h});
            h += l.height();
        }
        row->layout.endLayout();
        row->height = h;
        y += h;
        m_rows.push_back(std::move(row));
    };
    QFont bold = font();
    bold.setBold(true);
    for (const QString& header : m_lyrics->headers())
        add(header, bold, 0, -1, 0);
    m_firstLineRow = int(m_rows.size());
    const QString& words = m_lyrics->text();
    const auto& syllables = m_lyrics->syllables();
    const auto& lines = m_lyrics->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        const Lyrics::Syllable& first = syllables[size_t(lines[i].first)];
        const Lyrics::Syllable& last = syllables[size_t(lines[i].end - 1)];
        int start = first.start;
        const int end = last.start + last.length;
        while (start < end - 1 && words.at(start).isSpace())
            ++start; // a line begins with its first letter
        const bool gap = lines[i].paragraph || (i == 0 && !m_lyrics->headers().isEmpty());
        add(words.mid(start, end - start), font(), gap ? metrics.lineSpacing() : 0, int(i), start);
    }
    m_height = y + Margin;
}

// The screen lines of a row from the one holding `from` to the one holding `to` (offsets in
// the row's text, from <= to), in the view's coordinates.
QRectF LyricsView::Row::span(int from, int to, qreal offset, qreal width) const
{
    from = std::max(from, 0);
    to = std::max(to, from);
    const auto lineOf = [this](int position) {
        // The last screen line that begins at or before `position`.
        int low = 0;
        int high = layout.lineCount() - 1;
        while (low < high) {
            const int mid = (low + high + 1) / 2;
            if (layout.lineAt(mid).textStart() <= position)
                low = mid;
            else
                high = mid - 1;
        }
        return layout.lineAt(low);
    };
    const QTextLine first = lineOf(from);
    const QTextLine last = lineOf(to);
    const qreal y = top - offset;
    return QRectF(0, y + first.y(), width, last.y() + last.height() - first.y());
}

void LyricsView::updateSung(int before, int after)
{
    const auto& syllables = m_lyrics->syllables();
    const Row& row = *m_rows[size_t(m_firstLineRow + syllables[size_t(after)].line)];
    const int a = sungEnd(row, before);
    const int b = sungEnd(row, after);
    // The letters between the two ends change colour.
    const QRectF changed = row.span(std::min(a, b), std::max(a, b) - 1, m_offset, width());
    update(changed.toAlignedRect().adjusted(0, -1, 0, 1));
}

// Where the sung part of `row` ends with `syllable` sung, in the row's text.
int LyricsView::sungEnd(const Row& row, int syllable) const
{
    const Lyrics::Syllable& s = m_lyrics->syllables()[size_t(syllable)];
    return s.start + s.length - row.start;
}

qreal LyricsView::maxOffset() const
{
    return std::max<qreal>(0, m_height - height());
}

qreal LyricsView::targetOffset() const
{
    const int line = std::max(0, currentLine());
    const size_t row = size_t(m_firstLineRow + line);
    if (row >= m_rows.size() || currentLine() < 0)
        return 0;
    // The current line a third of the way down, where the eye expects it; of a long line, the
    // screen line being sung.
    const Row& r = *m_rows[row];
    const int end = sungEnd(r, m_sung);
    const qreal bottom = r.span(end - 1, end - 1, 0, 0).bottom();
    return std::clamp(bottom - height() / 3.0, 0.0, maxOffset());
}

QRectF LyricsView::lineRect(int line) const
{
    const size_t row = size_t(m_firstLineRow + line);
    if (line < 0 || row >= m_rows.size())
        return {};
    const Row& r = *m_rows[row];
    return {0, r.top - m_offset, qreal(width()), r.height};
}

void LyricsView::scrollToCurrent(bool animate)
{
    const qreal target = targetOffset();
    m_scroll.stop();
    if (!animate || qFuzzyCompare(target + 1, m_offset + 1)) {
        m_offset = target;
        update();
        return;
    }
    m_scroll.setStartValue(m_offset);
    m_scroll.setEndValue(target);
    m_scroll.start();
}

void LyricsView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    paintWords(p, event->rect());
    if (m_paused) {
        // A tab at the top of the page, over the words.
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        const QFontMetrics metrics(bold);
        const QSize size(metrics.horizontalAdvance(Paused) + metrics.height(),
                         metrics.height() * 3 / 2);
        const QRect tab(QPoint((width() - size.width()) / 2, 0), size);
        p.fillRect(tab, palette().color(QPalette::Highlight));
        p.setPen(palette().color(QPalette::HighlightedText));
        p.drawText(tab, Qt::AlignCenter, Paused);
    }
}

void LyricsView::paintWords(QPainter& p, const QRect& area)
{
    if (m_rows.empty()) {
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignCenter, NoLyrics);
        return;
    }
    const QColor sungColour = palette().color(QPalette::Highlight);
    const auto& syllables = m_lyrics->syllables();
    const QRectF clip = area;
    const QRectF visible = clip.translated(0, m_offset);
    p.setPen(palette().color(QPalette::Text));
    // Only the rows in the part to paint, and in them only the screen lines there: a long line
    // costs what it shows.
    auto row = std::upper_bound(m_rows.begin(), m_rows.end(), visible.top(),
                                [](qreal y, const auto& r) { return y < r->top + r->height; });
    for (; row != m_rows.end() && (*row)->top <= visible.bottom(); ++row) {
        const Row& r = **row;
        QList<QTextLayout::FormatRange> sung;
        if (r.line >= 0 && m_sung >= 0 && syllables[size_t(m_sung)].line >= r.line) {
            const Lyrics::Syllable& s = syllables[size_t(m_sung)];
            const int length =
                s.line > r.line ? int(r.layout.text().size()) : s.start + s.length - r.start;
            QTextLayout::FormatRange range;
            range.start = 0;
            range.length = std::clamp(length, 0, int(r.layout.text().size()));
            range.format.setForeground(sungColour);
            sung << range;
        }
        r.layout.draw(&p, {0, r.top - m_offset}, sung, clip);
    }
}

void LyricsView::resizeEvent(QResizeEvent*)
{
    layoutRows();
    m_scroll.stop();
    m_offset = targetOffset();
}

void LyricsView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        layoutRows();
        m_offset = std::min(m_offset, maxOffset());
    }
    QWidget::changeEvent(event);
}

// The user may look elsewhere in the words; the next line brings the view back.
void LyricsView::scrollTo(qreal offset)
{
    m_scroll.stop();
    m_offset = std::clamp(offset, 0.0, maxOffset());
    update();
}

void LyricsView::wheelEvent(QWheelEvent* event)
{
    scrollTo(m_offset - event->angleDelta().y() / 2.0);
    event->accept();
}

void LyricsView::keyPressEvent(QKeyEvent* event)
{
    const qreal line = QFontMetricsF(font()).lineSpacing();
    const qreal page = std::max(line, height() - line);
    switch (event->key()) {
    case Qt::Key_Up:
        scrollTo(m_offset - line);
        break;
    case Qt::Key_Down:
        scrollTo(m_offset + line);
        break;
    case Qt::Key_PageUp:
        scrollTo(m_offset - page);
        break;
    case Qt::Key_PageDown:
        scrollTo(m_offset + page);
        break;
    case Qt::Key_Home:
        scrollTo(0);
        break;
    case Qt::Key_End:
        scrollTo(maxOffset());
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}
