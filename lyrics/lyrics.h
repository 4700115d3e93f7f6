#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace smf {
class Song;
}

// The words of one track, decoded, laid out in lines and timed: what the lyrics window draws
// and the desktop's media controls read. Built once per track; never changed afterwards.
//
// The words are the file's lyric events (FF 05) where it has any; otherwise the text events
// (FF 01) of a Soft Karaoke file, where "/" begins a line, "\" a paragraph and "@" a header:
// @T (title) and @I (information) lines stand above the words; the language (@L) and the
// format's own (@K, @V) are not shown. In either kind a line break inside a text ends a line,
// and two in a row end a paragraph. A byte-order mark at the start of a text is no part of it.
//
// The words are bounded, far above any song (a long one has a few thousand syllables), so
// that a hostile file cannot stall the window with millions of lines to lay out.
class Lyrics
{
public:
    static constexpr int MaxSyllables = 10000;
    static constexpr int MaxCharacters = 200000; // of all syllables together
    static constexpr size_t MaxTextBytes = 1024; // of one text; the rest of it is left out
    static constexpr int MaxHeaders = 32;

    struct Syllable
    {
        int64_t ms = 0; // when it is sung
        int start = 0;  // in text()
        int length = 0;
        int line = 0;
    };
    struct Line
    {
        int first = 0; // syllables [first, end)
        int end = 0;
        bool paragraph = false; // a new paragraph begins with this line
    };

    static Lyrics fromSong(const smf::Song& song);

    bool isEmpty() const { return m_syllables.empty(); }
    const QStringList& headers() const { return m_headers; }
    const std::vector<Syllable>& syllables() const { return m_syllables; }
    const std::vector<Line>& lines() const { return m_lines; }
    QByteArray encoding() const { return m_encoding; } // how the texts were decoded

    // Every syllable, one after the other, without the breaks between lines.
    const QString& text() const { return m_text; }
    QString syllableText(int syllable) const;
    QString lineText(int line) const;
    // The headers, then the lines; an empty line between the headers and the words, and
    // before each paragraph.
    QString plainText() const;

    // The last syllable that has begun at `ms`; -1 before the first.
    int syllableAt(int64_t ms) const;

private:
    QStringList m_headers;
    std::vector<Syllable> m_syllables;
    std::vector<Line> m_lines;
    QString m_text;
    QByteArray m_encoding;
    friend class LyricsBuilder;
};
