#include "lyricsview.h"

#include "lyrics.h"
#include "readahead.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

const QString NoLyrics = QStringLiteral("No lyrics");
const QString Name = QStringLiteral("Lyrics");
const QString PausedName = QStringLiteral("Lyrics \u2014 Paused");
const QString Paused = QStringLiteral("Paused");
constexpr qreal Margin = 12;
// The text sizes Ctrl++ and Ctrl+- step through.
constexpr qreal Scales[] = {1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6};
constexpr qsizetype LongWord = 100; // letters; no song has one

// Lays out `layout` in screen lines of `width` from `y`, each broken at a word; a word longer
// than the width at the last syllable (of `syllables`, offsets in the text in order) that fits,
// and only a syllable longer than the width anywhere. Returns the height.
qreal breakLines(QTextLayout& layout, qreal width, const std::vector<int>& syllables, qreal y)
{
    const QString& text = layout.text();
    QTextBoundaryFinder words(QTextBoundaryFinder::Line, text);
    // Qt looks for the end of a word at every screen line it breaks inside it, which costs the
    // square of the word's length: a word of thousands of letters would freeze the window. A
    // line with a word that long is broken anywhere, and then at its syllables, as below.
    qsizetype longest = 0;
    for (qsizetype from = 0, to = words.toNextBoundary(); to >= 0;
         from = to, to = words.toNextBoundary())
        longest = std::max(longest, to - from);
    if (longest > LongWord) {
        QTextOption option = layout.textOption();
        option.setWrapMode(QTextOption::WrapAnywhere);
        layout.setTextOption(option);
    }
    layout.beginLayout();
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        l.setLineWidth(width);
        const int start = l.textStart();
        const int end = start + l.textLength();
        words.setPosition(end);
        if (end < text.size() && !words.isAtBoundary()) {
            // Broken inside a word that is wider than the line: at the last syllable instead.
            const auto after = std::upper_bound(syllables.begin(), syllables.end(), end);
            if (after != syllables.begin() && *(after - 1) > start)
                l.setNumColumns(*(after - 1) - start, width);
        }
        l.setPosition({Margin, y});
        y += l.height();
    }
    layout.endLayout();
    return y;
}

} // namespace

struct LyricsView::Row
{
    QTextLayout layout;
    qreal top = 0;    // with the gap above it
    qreal height = 0; // the gap included
    int line = -1;    // -1 for a header
    int start = 0;    // where the row's text begins in the words (lines only)
    qreal gap = 0;    // above the text; the dots of a count-in are drawn there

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
    m_baseSize = f.pointSizeF();
    setFont(f);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setTheme(m_theme);
    m_scroll.setDuration(ScrollMs);
    m_scroll.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_scroll, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // The pixels on screen move, and only the strip that comes into view is painted; the
        // "Paused" tab stays where it is, so with it the whole view is.
        const int before = drawnOffset();
        m_offset = v.toReal();
        if (m_paused)
            update();
        else if (const int moved = before - drawnOffset(); moved != 0)
            scroll(0, moved);
    });
}

LyricsView::~LyricsView() = default;

void LyricsView::setLyrics(std::shared_ptr<const Lyrics> lyrics)
{
    m_lyrics = std::move(lyrics);
    m_sung = -1;
    m_countIn = 0;
    m_browsing = false;
    m_scroll.stop();
    clearRows();
    findShown();
    m_offset = targetOffset();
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
    if (currentLine() != line)
        findShown();
    if (currentLine() == line && line >= 0 && targetOffset() == target) {
        // Within one screen line only what changed is painted (a jump within a long line may
        // change several).
        updateSung(before, syllable);
        return;
    }
    // A new line, or a new screen line of a long one, comes into view.
    m_browsing = false;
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

// The lines drawn while following: from the current one (before the first syllable, the
// first) to this one.
void LyricsView::findShown()
{
    m_shownLast = m_lyrics ? readahead::lastShownLine(*m_lyrics, currentLine(), m_ahead) : -1;
}

bool LyricsView::isLineShown(int line) const
{
    if (line < 0 || !m_lyrics || size_t(line) >= m_lyrics->lines().size())
        return false;
    return m_browsing || (line >= currentLine() && line <= m_shownLast);
}

QStringList LyricsView::screenLines(int line) const
{
    const size_t index = size_t(m_firstLineRow + line);
    if (line < 0 || index >= m_rowCount)
        return {};
    const QTextLayout& layout = row(index).layout;
    QStringList lines;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine l = layout.lineAt(i);
        lines << layout.text().mid(l.textStart(), l.textLength());
    }
    return lines;
}

void LyricsView::setHeard(int64_t ms)
{
    if (!m_lyrics || m_lyrics->isEmpty())
        return;
    // The dots stand above the next line, in the room left for them.
    const int next = currentLine() + 1;
    const int dots = readahead::countInDots(*m_lyrics, currentLine(), ms);
    if (dots == m_countIn && (dots == 0 || m_countInLine == next))
        return;
    update(countInRect().toAlignedRect()); // where they were
    m_countIn = dots;
    m_countInLine = next;
    update(countInRect().toAlignedRect());
}

QRectF LyricsView::countInRect() const
{
    if (m_countIn == 0)
        return {};
    const Row& r = row(size_t(m_firstLineRow + m_countInLine));
    return {0, r.top - drawnOffset(), qreal(width()), r.gap};
}

LyricsView::Colours LyricsView::colours(Theme theme)
{
    if (theme == Theme::Light)
        return {QColor(0xff, 0xfd, 0xf5), QColor(0x1a, 0x1a, 0x1a), QColor(0xa0, 0x00, 0x00)};
    return {QColor(0x0b, 0x0b, 0x1a), QColor(0xff, 0xff, 0xff), QColor(0xff, 0xd2, 0x3f)};
}

void LyricsView::setTheme(Theme theme)
{
    m_theme = theme;
    const Colours c = colours(theme);
    QPalette p = palette();
    for (const auto role : {QPalette::Window, QPalette::Base})
        p.setColor(role, c.background);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::PlaceholderText})
        p.setColor(role, c.text);
    p.setColor(QPalette::Highlight, c.sung);
    p.setColor(QPalette::HighlightedText, c.background);
    setPalette(p);
}

void LyricsView::setScale(qreal scale)
{
    scale = std::isfinite(scale) ? std::clamp(scale, MinScale, MaxScale) : MinScale;
    if (scale == m_scale)
        return;
    m_scale = scale;
    QFont f = font();
    f.setPointSizeF(m_baseSize * scale);
    setFont(f); // laid out again
    scrollToCurrent(false);
    Q_EMIT scaleChanged(scale);
}

void LyricsView::zoomIn()
{
    const auto next = std::upper_bound(std::begin(Scales), std::end(Scales), m_scale);
    setScale(next == std::end(Scales) ? MaxScale : *next);
}

void LyricsView::zoomOut()
{
    const auto below = std::lower_bound(std::begin(Scales), std::end(Scales), m_scale);
    setScale(below == std::begin(Scales) ? MinScale : *(below - 1));
}

void LyricsView::setLinesAhead(int lines)
{
    lines = std::clamp(lines, MinAhead, MaxAhead);
    if (lines == m_ahead)
        return;
    m_ahead = lines;
    findShown();
    update();
    scrollToCurrent(false);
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

void LyricsView::clearRows()
{
    m_rows.clear();
    const bool words = m_lyrics && !m_lyrics->isEmpty();
    m_firstLineRow = words ? int(m_lyrics->headers().size()) : 0;
    m_rowCount = words ? size_t(m_firstLineRow) + m_lyrics->lines().size() : 0;
}

void LyricsView::layOut(size_t end, qreal bottom) const
{
    end = std::min(end, m_rowCount);
    const auto nextTop = [this] {
        return m_rows.empty() ? Margin : m_rows.back()->top + m_rows.back()->height;
    };
    if (m_rows.size() >= end || nextTop() > bottom)
        return;
    const qreal width = std::max<qreal>(1, this->width() - 2 * Margin);
    const qreal lineSpacing = QFontMetricsF(font()).lineSpacing();
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont bold = font();
    bold.setBold(true);
    const QString& words = m_lyrics->text();
    const auto& syllables = m_lyrics->syllables();
    const auto& lines = m_lyrics->lines();
    std::vector<int> syllableStarts; // of the row being laid out, in its text
    while (m_rows.size() < end && nextTop() <= bottom) {
        auto row = std::make_unique<Row>();
        row->top = nextTop();
        const int index = int(m_rows.size());
        syllableStarts.clear();
        if (index < m_firstLineRow) {
            row->layout.setText(m_lyrics->headers()[index]);
            row->layout.setFont(bold);
        } else {
            const int i = index - m_firstLineRow;
            const Lyrics::Line& line = lines[size_t(i)];
            const Lyrics::Syllable& first = syllables[size_t(line.first)];
            const Lyrics::Syllable& last = syllables[size_t(line.end - 1)];
            int start = first.start;
            const int stop = last.start + last.length;
            while (start < stop - 1 && words.at(start).isSpace())
                ++start; // a line begins with its first letter
            for (int s = line.first; s < line.end; ++s)
                syllableStarts.push_back(std::max(0, syllables[size_t(s)].start - start));
            // A line after a long time without words has room above it for the count-in.
            const bool gap = line.paragraph || (i == 0 && m_firstLineRow > 0) ||
                             readahead::countsIn(*m_lyrics, i);
            row->line = i;
            row->start = start;
            row->gap = gap ? lineSpacing : 0;
            row->layout.setText(words.mid(start, stop - start));
            row->layout.setFont(font());
        }
        row->layout.setTextOption(option);
        // The shaped glyphs are kept: without them each paint would shape the whole line again.
        row->layout.setCacheEnabled(true);
        row->height = breakLines(row->layout, width, syllableStarts, row->gap);
        m_rows.push_back(std::move(row));
    }
}

const LyricsView::Row& LyricsView::row(size_t index) const
{
    layOut(index + 1);
    return *m_rows[index];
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
    const Row& r = row(size_t(m_firstLineRow + syllables[size_t(after)].line));
    const int a = sungEnd(r, before);
    const int b = sungEnd(r, after);
    // The letters between the two ends change colour.
    const QRectF changed = r.span(std::min(a, b), std::max(a, b) - 1, drawnOffset(), width());
    update(changed.toAlignedRect().adjusted(0, -1, 0, 1));
}

// Where the sung part of `row` ends with `syllable` sung, in the row's text.
int LyricsView::sungEnd(const Row& row, int syllable) const
{
    const Lyrics::Syllable& s = m_lyrics->syllables()[size_t(syllable)];
    return s.start + s.length - row.start;
}

// Every row laid out: only the user's scrolling asks for it.
qreal LyricsView::maxOffset() const
{
    layOut(m_rowCount);
    if (m_rows.empty())
        return 0;
    return std::max<qreal>(0, m_rows.back()->top + m_rows.back()->height + Margin - height());
}

qreal LyricsView::targetOffset() const
{
    const int line = std::max(0, currentLine());
    const size_t index = size_t(m_firstLineRow + line);
    if (index >= m_rowCount)
        return 0;
    // The current line (of a long line, the screen line being sung) and the lines ahead centred
    // in the view; when they do not fit, the current one at the top. Before the first syllable
    // the headers and the first lines.
    qreal top = row(0).top;
    if (currentLine() >= 0) {
        const Row& r = row(index);
        const int end = sungEnd(r, m_sung);
        top = r.span(end - 1, end - 1, 0, 0).top();
    }
    const Row& last = row(size_t(m_firstLineRow + std::max(m_shownLast, line)));
    const qreal block = last.top + last.height - top;
    return block <= height() ? top - (height() - block) / 2 : top - Margin;
}

QRectF LyricsView::lineRect(int line) const
{
    const size_t index = size_t(m_firstLineRow + line);
    if (line < 0 || index >= m_rowCount)
        return {};
    const Row& r = row(index);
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
    if (m_countIn > 0) {
        // The dots in a row across the middle, the last ones gone.
        const QRectF strip = countInRect();
        const qreal d = strip.height() * 0.4;
        qreal x = (strip.width() - (2 * readahead::CountInDots - 1) * d) / 2;
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Text));
        for (int i = 0; i < m_countIn; ++i, x += 2 * d)
            p.drawEllipse(QRectF(x, strip.center().y() - d / 2, d, d));
    }
}

void LyricsView::paintWords(QPainter& p, const QRect& area)
{
    if (m_rowCount == 0) {
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignCenter, NoLyrics);
        return;
    }
    const QColor sungColour = palette().color(QPalette::Highlight);
    const auto& syllables = m_lyrics->syllables();
    const QRectF clip = area;
    const int offset = drawnOffset();
    const QRectF visible = clip.translated(0, offset);
    p.setPen(palette().color(QPalette::Text));
    // Only the rows in the area to paint, and in them only the screen lines there: a long line
    // costs what it shows. While following, no line after the last shown is drawn, nor laid
    // out for it.
    layOut(m_browsing ? m_rowCount : size_t(m_firstLineRow + m_shownLast) + 1, visible.bottom());
    auto it = std::upper_bound(m_rows.begin(), m_rows.end(), visible.top(),
                               [](qreal y, const auto& r) { return y < r->top + r->height; });
    for (; it != m_rows.end() && (*it)->top <= visible.bottom(); ++it) {
        const Row& r = **it;
        if (r.line < 0 ? !m_browsing && currentLine() >= 0 : !isLineShown(r.line))
            continue;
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
        r.layout.draw(&p, {0, r.top - offset}, sung, clip);
    }
}

void LyricsView::resizeEvent(QResizeEvent*)
{
    clearRows();
    m_scroll.stop();
    m_offset = targetOffset();
}

void LyricsView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        clearRows();
        m_offset = m_browsing ? std::min(m_offset, maxOffset()) : targetOffset();
    }
    QWidget::changeEvent(event);
}

// The user may look elsewhere in the words; the next line brings the view back.
void LyricsView::scrollTo(qreal offset)
{
    m_scroll.stop();
    m_browsing = true;
    // From where the words follow the song, which may lie past either end of the words.
    m_offset = std::clamp(offset, std::min(0.0, m_offset), std::max(maxOffset(), m_offset));
    update();
}

void LyricsView::wheelEvent(QWheelEvent* event)
{
    event->accept();
    if (!(event->modifiers() & Qt::ControlModifier)) {
        scrollTo(m_offset - event->angleDelta().y() / 2.0);
        return;
    }
    // With Ctrl the text grows and shrinks, a step a notch (a touchpad's small turns add up).
    m_wheel += event->angleDelta().y();
    for (; m_wheel >= QWheelEvent::DefaultDeltasPerStep;
         m_wheel -= QWheelEvent::DefaultDeltasPerStep)
        zoomIn();
    for (; m_wheel <= -QWheelEvent::DefaultDeltasPerStep;
         m_wheel += QWheelEvent::DefaultDeltasPerStep)
        zoomOut();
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
