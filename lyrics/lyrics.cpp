/*
 * Turns the texts of a parsed MIDI song into timed syllables grouped in lines, and answers queries
 * on them. Lyrics::fromSong() first picks one source of words, lyric events or else a Soft Karaoke
 * track, and gathers those texts with the headers. It then detects one encoding over all of them,
 * and only after that feeds them in file order to LyricsBuilder, which fills the Lyrics it refers
 * to. Syllables are ranges in one shared text and lines are ranges of syllables, so the queries
 * cut out pieces without searching.
 */
#include "lyrics.h"

#include "smf.h"
#include "textdecoding.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr uint8_t TextEvent = 0x01;
constexpr uint8_t LyricEvent = 0x05;

// Compared as unsigned, since bytes from 0x80 up would be negative in a signed char and a text in
// a non-Latin script would seem blank.
bool hasWords(std::string_view bytes)
{
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

bool isHeader(std::string_view bytes)
{
    return !bytes.empty() && bytes.front() == '@';
}

// Needs two bytes, so a caller may cut off "@" and the letter without checking the length again.
bool isHeaderOf(std::string_view bytes, std::string_view letters)
{
    return bytes.size() >= 2 && bytes.front() == '@' &&
           letters.find(bytes[1]) != std::string_view::npos;
}

// A text as it reads: a UTF-8 byte-order mark at its start, which some editors write, is no
// part of it, and would hide the "/" or "\" that follows.
struct Event
{
    const smf::Text* text;
    std::string_view bytes;
};

std::vector<Event> events(const std::vector<smf::Text>& texts)
{
    std::vector<Event> out;
    out.reserve(texts.size());
    for (const smf::Text& t : texts) {
        std::string_view bytes = t.text;
        if (bytes.starts_with("\xEF\xBB\xBF"))
            bytes.remove_prefix(3);
        out.push_back({&t, bytes});
    }
    return out;
}

// Soft Karaoke marks its texts: headers, and lines begun with "/" or "\".
bool isSoftKaraoke(const std::vector<Event>& texts)
{
    return std::any_of(texts.begin(), texts.end(), [](const Event& e) {
        if (e.text->type != TextEvent || e.bytes.empty())
            return false;
        const char c = e.bytes.front();
        // A single such text is enough to treat the whole song as Soft Karaoke.
        return c == '/' || c == '\\' || isHeaderOf(e.bytes, "KkVvTtIiLl");
    });
}

// The Soft Karaoke track of words: the one with the most texts that are not headers. Other
// tracks' texts (a comment, an instrument's name) are not words.
int wordTrack(const std::vector<Event>& texts)
{
    std::vector<int> count;
    for (const Event& e : texts) {
        if (e.text->type != TextEvent || isHeader(e.bytes))
            continue;
        if (count.size() <= e.text->track)
            count.resize(size_t(e.text->track) + 1);
        ++count[e.text->track];
    }
    return int(std::max_element(count.begin(), count.end()) - count.begin());
}

} // namespace

class LyricsBuilder
{
public:
    LyricsBuilder(Lyrics& lyrics, const TextDecoding& decoding) : m(lyrics), m_decoding(decoding) {}

    // Checked before a syllable is added, never within one, so the last syllable is stored whole
    // even if it carries the text past MaxCharacters.
    bool full() const
    {
        return m.m_syllables.size() >= size_t(Lyrics::MaxSyllables) ||
               m.m_text.size() >= Lyrics::MaxCharacters;
    }

    void header(std::string_view bytes) // what follows "@T" or "@I"
    {
        if (m.m_headers.size() >= Lyrics::MaxHeaders)
            return;
        const QString text = m_decoding.decode(bytes).trimmed();
        if (!text.isEmpty())
            m.m_headers << text;
    }

    // One text: line breaks in it end lines, what lies between them are syllables.
    void words(int64_t ms, std::string_view bytes)
    {
        size_t from = 0;
        // Runs one step past the last byte so that the piece after the last break is handed over
        // too. In "a\r\nb" the "\r" ends the line, the "\n" after it adds no second break, and "b"
        // begins the next line.
        for (size_t i = 0; i <= bytes.size(); ++i) {
            if (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n')
                continue;
            syllable(ms, bytes.substr(from, i - from));
            if (i < bytes.size()) {
                if (!(bytes[i] == '\n' && i > 0 && bytes[i - 1] == '\r'))
                    lineBreak();
            }
            from = i + 1;
        }
    }

    // The first break since the last syllable ends the line, a second makes a paragraph: "a\n\nb"
    // puts "b" in a new paragraph. Nothing is stored until a syllable follows, so breaks at the
    // end leave no empty line.
    void lineBreak() { m_pending = m_breaks++ > 0 ? Break::Paragraph : Break::Line; }
    void paragraphBreak()
    {
        m_pending = Break::Paragraph;
        // Counted as well, so that a line break following at once does not turn the paragraph back
        // into a plain line.
        ++m_breaks;
    }

private:
    enum class Break
    {
        None,
        Line,
        Paragraph
    };

    void syllable(int64_t ms, std::string_view bytes)
    {
        QString text = m_decoding.decode(bytes);
        // An empty piece leaves the pending break in place for the next syllable that has text.
        if (text.isEmpty() || full())
            return;
        if (m.m_lines.empty() || m_pending != Break::None) {
            const bool paragraph = !m.m_lines.empty() && m_pending == Break::Paragraph;
            // The line starts as an empty range at the syllable about to be added, and that
            // syllable extends it below, so every stored line holds at least one. The first line
            // is never a paragraph, whatever breaks came before it.
            m.m_lines.push_back({int(m.m_syllables.size()), int(m.m_syllables.size()), paragraph});
        }
        m_pending = Break::None;
        m_breaks = 0;
        Lyrics::Line& line = m.m_lines.back();
        m.m_syllables.push_back(
            {ms, int(m.m_text.size()), int(text.size()), int(m.m_lines.size()) - 1});
        m.m_text += text;
        line.end = int(m.m_syllables.size());
    }

    Lyrics& m;
    const TextDecoding& m_decoding;
    Break m_pending = Break::None;
    int m_breaks = 0;
};

Lyrics Lyrics::fromSong(const smf::Song& song)
{
    Lyrics lyrics;
    const std::vector<Event> texts = events(song.texts);
    // Lyric events win over Soft Karaoke, but only if one of them has words; blank ones do not
    // hide a karaoke track.
    const bool lyricEvents = std::any_of(texts.begin(), texts.end(), [](const Event& e) {
        return e.text->type == LyricEvent && hasWords(e.bytes);
    });
    const bool softKaraoke = !lyricEvents && isSoftKaraoke(texts);
    const int track = softKaraoke ? wordTrack(texts) : -1;

    // What is shown, in file order: the headers, and the words of one kind, each track's words
    // one stream of bytes.
    enum class Mark
    {
        Header,
        None,
        Line,
        Paragraph
    };
    // These three vectors run in parallel, one entry per shown text, so each branch below must
    // push to all of them.
    std::vector<Mark> marks;
    std::vector<TextDecoding::Text> shown;
    std::vector<int64_t> times;
    for (const Event& e : texts) {
        if (shown.size() >= size_t(MaxSyllables + MaxHeaders))
            break;
        const smf::Text& t = *e.text;
        if (t.type == TextEvent && isHeaderOf(e.bytes, "TtIi")) {
            marks.push_back(Mark::Header);
            shown.push_back({e.bytes.substr(2, MaxTextBytes)});
            // Only fills the slot; a header's time is not read.
            times.push_back(0);
            continue;
        }
        const bool words = lyricEvents ? t.type == LyricEvent
                                       : softKaraoke && t.type == TextEvent && t.track == track &&
                                             !isHeader(e.bytes);
        if (!words)
            continue;
        std::string_view bytes = e.bytes;
        Mark mark = Mark::None;
        if (softKaraoke && !bytes.empty() && (bytes.front() == '/' || bytes.front() == '\\')) {
            mark = bytes.front() == '/' ? Mark::Line : Mark::Paragraph;
            // The mark must go before decoding, or it would show as part of the word.
            bytes.remove_prefix(1);
        }
        marks.push_back(mark);
        // The last value tells the decoder that the text was cut at MaxTextBytes.
        shown.push_back({bytes.substr(0, MaxTextBytes), int(t.track), bytes.size() > MaxTextBytes});
        times.push_back(song.msAt(t.tick));
    }
    if (shown.empty())
        return lyrics;

    const TextDecoding decoding = TextDecoding::detect(shown);
    lyrics.m_encoding = decoding.name();
    const std::vector<std::string> joined = decoding.join(shown);
    LyricsBuilder build(lyrics, decoding);
    for (size_t i = 0; i < shown.size() && !build.full(); ++i) {
        if (marks[i] == Mark::Header) {
            build.header(joined[i]);
            continue;
        }
        if (marks[i] == Mark::Line)
            build.lineBreak();
        else if (marks[i] == Mark::Paragraph)
            build.paragraphBreak();
        build.words(times[i], joined[i]);
    }
    // Words of nothing but spaces (of any kind) show nothing: there are none.
    if (std::all_of(lyrics.m_text.begin(), lyrics.m_text.end(),
                    [](QChar c) { return c.isSpace(); })) {
        // The headers and the encoding's name stay, so a song may have a title and no lines.
        lyrics.m_syllables.clear();
        lyrics.m_lines.clear();
        lyrics.m_text.clear();
    }
    return lyrics;
}

QString Lyrics::syllableText(int syllable) const
{
    if (syllable < 0 || size_t(syllable) >= m_syllables.size())
        return {};
    const Syllable& s = m_syllables[size_t(syllable)];
    return m_text.mid(s.start, s.length);
}

QString Lyrics::lineText(int line) const
{
    if (line < 0 || size_t(line) >= m_lines.size())
        return {};
    const Line& l = m_lines[size_t(line)];
    const Syllable& first = m_syllables[size_t(l.first)];
    const Syllable& last = m_syllables[size_t(l.end - 1)];
    // Syllables lie end to end in the text, so one cut from the first one's start to the last
    // one's end takes the whole line.
    return m_text.mid(first.start, last.start + last.length - first.start).trimmed();
}

QString Lyrics::plainText() const
{
    QStringList out = m_headers;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        // An empty entry gives a blank line between the headers and the words, and before each
        // paragraph.
        if ((i == 0 && !m_headers.isEmpty()) || m_lines[i].paragraph)
            out << QString();
        out << lineText(int(i));
    }
    return out.join(u'\n');
}

int Lyrics::syllableAt(int64_t ms) const
{
    // Relies on the syllables being in order of time. With times 0, 500, 500 and 900, asking for
    // 500 finds index 3 and returns 2, the later of the equal ones; a time before the first
    // syllable gives -1, which syllableText() answers with an empty string.
    const auto after = std::upper_bound(m_syllables.begin(), m_syllables.end(), ms,
                                        [](int64_t t, const Syllable& s) { return t < s.ms; });
    return int(after - m_syllables.begin()) - 1;
}
