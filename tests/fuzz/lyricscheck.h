// What must hold for the words of every song, as the lyrics window lays them out: the fuzz
// targets that reach the words share it.
#pragma once

#include "lyrics.h"

#include <string>

// The words: syllables in time order, each in its line, lines in order and whole, and no
// control character anywhere.
inline std::string lyricsFault(const Lyrics& lyrics)
{
    const auto& syllables = lyrics.syllables();
    const auto& lines = lyrics.lines();
    int expected = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].first != expected || lines[i].end <= lines[i].first)
            return "lines do not follow one another";
        for (int k = lines[i].first; k < lines[i].end; ++k) {
            if (size_t(k) >= syllables.size() || syllables[size_t(k)].line != int(i))
                return "a syllable outside its line";
        }
        expected = lines[i].end;
    }
    if (size_t(expected) != syllables.size())
        return "syllables outside every line";
    for (size_t k = 0; k < syllables.size(); ++k) {
        const Lyrics::Syllable& s = syllables[k];
        if (s.length <= 0 || s.start < 0 || s.start + s.length > lyrics.text().size())
            return "a syllable outside the words";
        if (k > 0 && (s.ms < syllables[k - 1].ms ||
                      s.start != syllables[k - 1].start + syllables[k - 1].length))
            return "syllables out of order";
        if (lyrics.syllableAt(s.ms) < int(k))
            return "a syllable not found at its time";
    }
    QStringList texts = lyrics.headers();
    texts << lyrics.text();
    for (const QString& text : texts) {
        for (const QChar c : text) {
            if (c.category() == QChar::Other_Control)
                return "a control character in the words";
        }
    }
    (void)lyrics.plainText();
    return {};
}
