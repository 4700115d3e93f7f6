#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

class Lyrics;
class QPainter;
class QTextLayout;

// Draws the words of a track for a singer: before the first syllable the headers and the first
// lines, then the current line and the lines ahead of it (one to three, and any that comes in
// within a second of the next change), centred, the syllables already sung in a second colour.
// The view scrolls smoothly to each line; the wheel and the arrow and page keys look elsewhere
// in all the words until the next line. After a long time without words three dots above the
// next line go out one a second before it comes in. It only draws what it is given: the lyrics
// window decides what is sung, and whether the song is paused.
//
// Each line is laid out once, broken into screen lines at a word (a word too long for the width
// at a syllable), when it is first needed after the words, the width or the text size change:
// in order from the top, as far as the lines on screen and those ahead (all of them only when
// the user scrolls), so new words cost what they show. A new syllable repaints only the
// screen lines it changes.
class LyricsView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ScrollMs = 250;
    static constexpr qreal MinScale = 1; // of the text size the window opens with
    static constexpr qreal MaxScale = 6;
    static constexpr int MinAhead = 1; // lines shown after the current one
    static constexpr int MaxAhead = 3;
    static constexpr int DefaultAhead = 2;

    enum class Theme
    {
        Dark,
        Light
    };
    struct Colours
    {
        QColor background;
        QColor text; // not sung yet
        QColor sung;
    };
    static Colours colours(Theme theme);

    explicit LyricsView(QWidget* parent = nullptr);
    ~LyricsView() override;

    // Null or empty: "No lyrics".
    void setLyrics(std::shared_ptr<const Lyrics> lyrics);
    const Lyrics* lyrics() const { return m_lyrics.get(); }
    // Syllables up to `syllable` are sung; -1: none.
    void setSung(int syllable);
    int sung() const { return m_sung; }
    int currentLine() const; // -1 before the first syllable
    QString currentLineText() const;
    QString wordsText() const; // everything shown, as plain text
    // The song's time heard, in ms: counts the next line in after a long time without words.
    void setHeard(int64_t ms);
    int countIn() const { return m_countIn; } // the dots shown, 0 when none

    // The text size, MinScale to MaxScale; steps up and down, and back to 1.
    void setScale(qreal scale);
    qreal scale() const { return m_scale; }
    void zoomIn();
    void zoomOut();
    void setLinesAhead(int lines);
    int linesAhead() const { return m_ahead; }
    void setTheme(Theme theme);
    Theme theme() const { return m_theme; }
    // Whether a line is drawn now: the view may be scrolled away from it all the same.
    bool isLineShown(int line) const;
    // The text of each screen line a line is broken into.
    QStringList screenLines(int line) const;

    // "Paused" over the words, and in the name a screen reader reads.
    void setPaused(bool paused);
    bool paused() const { return m_paused; }

    // Where the view has scrolled to, and where it is going, in pixels from the top.
    qreal scrollOffset() const { return m_offset; }
    qreal targetOffset() const;
    // The place of a line, in the view's coordinates as it is scrolled now.
    QRectF lineRect(int line) const;

Q_SIGNALS:
    void wordsChanged();       // new words (or none)
    void currentLineChanged(); // once as each line comes
    void scaleChanged(qreal scale);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Row;
    void clearRows();
    // Lays out, in order, the rows not laid out yet up to `end` (exclusive; at most all of
    // them), or until the next one would begin below `bottom`.
    void layOut(size_t end, qreal bottom = std::numeric_limits<qreal>::infinity()) const;
    const Row& row(size_t index) const;
    void paintWords(QPainter& p, const QRect& area);
    void scrollToCurrent(bool animate);
    void updateSung(int before, int after);
    int sungEnd(const Row& row, int syllable) const;
    qreal maxOffset() const;
    // The words are drawn a whole number of pixels up, so that a scroll can move them.
    int drawnOffset() const { return int(std::lround(m_offset)); }
    void scrollTo(qreal offset);
    void findShown();
    QRectF countInRect() const;

    std::shared_ptr<const Lyrics> m_lyrics;
    // The headers, then one per line; those laid out so far, in order from the top.
    mutable std::vector<std::unique_ptr<Row>> m_rows;
    size_t m_rowCount = 0; // laid out or not
    int m_firstLineRow = 0;
    int m_sung = -1;
    int m_shownLast = -1;    // the last line drawn while following
    bool m_browsing = false; // scrolled by the user: every line drawn
    int m_countIn = 0;
    int m_countInLine = 0; // the line the dots stand above
    qreal m_baseSize = 0;  // the font's point size at 1x
    qreal m_scale = 1;
    int m_ahead = DefaultAhead;
    Theme m_theme = Theme::Dark;
    int m_wheel = 0; // Ctrl+wheel turns not yet a step
    bool m_paused = false;
    qreal m_offset = 0;
    QVariantAnimation m_scroll;
};
