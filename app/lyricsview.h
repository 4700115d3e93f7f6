#pragma once

#include <QVariantAnimation>
#include <QWidget>

#include <memory>
#include <vector>

class Lyrics;
class QPainter;
class QTextLayout;

// Draws the words of a track: the headers above, then the lines, the syllables already sung
// in a second colour. The current line is kept in view, the view scrolling smoothly to it;
// the wheel and the arrow and page keys look elsewhere until the next line. It only draws
// what it is given: the lyrics window decides what is sung, and whether the song is paused.
//
// Each line is laid out once, broken into screen lines, when the words or the width change;
// a new syllable repaints only the screen lines it changes.
class LyricsView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ScrollMs = 250;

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Row;
    void layoutRows();
    void paintWords(QPainter& p, const QRect& area);
    void scrollToCurrent(bool animate);
    void updateSung(int before, int after);
    int sungEnd(const Row& row, int syllable) const;
    qreal maxOffset() const;
    void scrollTo(qreal offset);

    std::shared_ptr<const Lyrics> m_lyrics;
    std::vector<std::unique_ptr<Row>> m_rows; // the headers, then one per line
    int m_firstLineRow = 0;
    qreal m_height = 0;
    int m_sung = -1;
    bool m_paused = false;
    qreal m_offset = 0;
    QVariantAnimation m_scroll;
};
