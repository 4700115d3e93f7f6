// The words of a track as the model reads them: which texts, in which lines, decoded how.
#include "conformance.h"
#include "karaokewriter.h"
#include "lyrics.h"
#include "midiwriter.h"
#include "smf.h"
#include "textdecoding.h"

#include <QDir>
#include <QTest>

namespace {

// Takes a whole file through the reader and the model, the path nearly every test here uses. A
// file the reader refuses gives empty Lyrics, so a test that expects words fails in its comparison
// and nothing is dereferenced. The reader gets a view of the bytes, which the caller's array keeps
// alive during the call.
Lyrics wordsOf(const QByteArray& file)
{
    const auto* data = reinterpret_cast<const uint8_t*>(file.constData());
    const std::optional<smf::Song> song = smf::parse({data, size_t(file.size())});
    return song ? Lyrics::fromSong(*song) : Lyrics();
}

// Lines as "text|text", paragraphs begun by "¶".
QStringList layout(const Lyrics& lyrics)
{
    QStringList out;
    for (size_t i = 0; i < lyrics.lines().size(); ++i) {
        QStringList syllables;
        // The range is half open: a line with first 2 and end 4 holds syllables 2 and 3.
        for (int s = lyrics.lines()[i].first; s < lyrics.lines()[i].end; ++s)
            syllables << lyrics.syllableText(s);
        out << (lyrics.lines()[i].paragraph ? QStringLiteral("¶") : QString()) +
                   syllables.join(u'|');
    }
    return out;
}

// Each accented letter takes two bytes in UTF-8 but one in Windows-1252, so the same words give
// the detector quite different bytes.
const QString Western = QStringLiteral("Déjà l'été, ça s'élève où naît Noël");

} // namespace

// Each test with a _data slot runs once for every row of it; Qt Test pairs the two by name, so
// they must be renamed together. Most tests write a file in memory, read it with wordsOf and
// compare the result as text. The exceptions are wellFormedUtf8, which calls the detection
// directly, and conformanceKaraokeFile, which reads a file from disk.
class TstLyrics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void softKaraokeLayout_data();
    void softKaraokeLayout();
    void lyricEventLayout_data();
    void lyricEventLayout();
    void headers_data();
    void headers();
    void splitCharacters_data();
    void splitCharacters();
    void lyricEventsBeforeTexts();
    void noWords_data();
    void noWords();
    void syllableTimes_data();
    void syllableTimes();
    void encodings_data();
    void encodings();
    void wellFormedUtf8_data();
    void wellFormedUtf8();
    void badBytes();
    void textCutShortByDamage();
    void boundedWords();
    void conformanceKaraokeFile();
};

// Each string under "texts" becomes one text event, and each under "lines" is one line in the
// notation of layout.
void TstLyrics::softKaraokeLayout_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("one line") << QStringList{"Ma", "ry ", "had"} << QStringList{"Ma|ry |had"};
    QTest::newRow("slash starts a line")
        << QStringList{"Ma", "ry", "/had ", "a"} << QStringList{"Ma|ry", "had |a"};
    // The first line gets no "¶" although its text begins with a backslash: there is nothing above
    // it to be parted from.
    QTest::newRow("backslash starts a paragraph")
        << QStringList{"\\Ma", "ry", "\\had", "/a"} << QStringList{"Ma|ry", "¶had", "a"};
    // A text that is only a break leaves no empty syllable behind; it just decides how the next
    // text begins.
    QTest::newRow("a break alone")
        << QStringList{"one", "/", "two", "\\", "three"} << QStringList{"one", "two", "¶three"};
    // "\r\n" counts as one break, so "three" follows without a "¶"; "\n\n" counts as two, which
    // makes "four" a paragraph.
    QTest::newRow("line breaks inside texts")
        << QStringList{"one\r", "two\r\n", "three\n\n", "four"}
        << QStringList{"one", "two", "three", "¶four"};
    // A byte-order mark at the start of a text is no part of it.
    QTest::newRow("mark before a backslash")
        << QStringList{"one", QStringLiteral("\uFEFF\\Hello W\u00f6rld")}
        << QStringList{"one", QStringLiteral("¶Hello W\u00f6rld")};
    QTest::newRow("mark before a slash")
        << QStringList{"one", QStringLiteral("\uFEFF/two")} << QStringList{"one", "two"};
    // The mark is dropped from every text, not just the first, and does not break the line.
    QTest::newRow("mark before words")
        << QStringList{QStringLiteral("\uFEFFone "), QStringLiteral("\uFEFFtwo")}
        << QStringList{"one |two"};
}

void TstLyrics::softKaraokeLayout()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, lines);
    KaraokeWriter k(KaraokeWriter::SoftKaraoke);
    k.header("@KMIDI KARAOKE FILE");
    uint32_t tick = 0;
    for (const QString& t : texts) {
        k.text(tick, t.toStdString());
        // The ticks only have to rise, to keep the texts in order; no row here looks at times.
        tick += 48;
    }
    QCOMPARE(layout(wordsOf(k.bytes())), lines);
}

void TstLyrics::lyricEventLayout_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("lines");
    // A carriage return ends the line after its own syllable, whereas a slash in the other format
    // begins a line before it.
    QTest::newRow("carriage returns") << QStringList{"Twin", "kle\r", "lit", "tle\r", "star"}
                                      << QStringList{"Twin|kle", "lit|tle", "star"};
    // The breaks may also stand before the words: "\n\nthree" closes the line of "two" and begins
    // a paragraph with "three".
    QTest::newRow("line feeds, two for a paragraph")
        << QStringList{"one\n", "two", "\n\nthree"} << QStringList{"one", "two", "¶three"};
    // In lyric events "/" is a letter like any other.
    QTest::newRow("slashes are words") << QStringList{"and/or", "/"} << QStringList{"and/or|/"};
    // The second text holds nothing but marks, so it must leave neither a syllable nor an empty
    // line.
    QTest::newRow("byte-order marks")
        << QStringList{QStringLiteral("\uFEFFone\r"), QStringLiteral("\uFEFF\uFEFF")}
        << QStringList{"one"};
}

void TstLyrics::lyricEventLayout()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, lines);
    KaraokeWriter k(KaraokeWriter::LyricEvents);
    uint32_t tick = 0;
    for (const QString& t : texts) {
        k.text(tick, t.toStdString());
        tick += 48;
    }
    QCOMPARE(layout(wordsOf(k.bytes())), lines);
}

// What stands above the words, and so at the start of the text the media controls get.
void TstLyrics::headers_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("headers");
    // The tags @K, @V and @L are left out, @I, @T and @t are kept without their two-character
    // prefix and in file order, and a title of blanks alone is dropped.
    QTest::newRow("titles and information")
        << QStringList{"@KMIDI KARAOKE FILE", "@V0100", "@IThe Band",  "@LENGL",
                       "@TSong title",        "@T  ",   "@tBy someone"}
        << QStringList{"The Band", "Song title", "By someone"};
    // With no header left, the plain text must start with the words themselves and not with a
    // blank line.
    QTest::newRow("language only") << QStringList{"@KMIDI KARAOKE FILE", "@lDEUT"} << QStringList{};
    QTest::newRow("byte-order marks")
        << QStringList{QStringLiteral("\uFEFF@KMIDI KARAOKE FILE"), QStringLiteral("\uFEFF@LENGL"),
                       QStringLiteral("\uFEFF@TSch\u00f6n")}
        << QStringList{QStringLiteral("Sch\u00f6n")};
}

void TstLyrics::headers()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, headers);
    KaraokeWriter k(KaraokeWriter::SoftKaraoke);
    for (const QString& t : texts)
        k.header(t.toStdString());
    // The words carry a mark and a backslash in every row, to show that neither gets into the line
    // or between the headers and the words.
    k.text(0, QStringLiteral("\uFEFF\\Words").toStdString());
    const Lyrics lyrics = wordsOf(k.bytes());
    QCOMPARE(lyrics.headers(), headers);
    QCOMPARE(layout(lyrics), QStringList{"Words"});
    // Headers stand one to a line, then a blank line: the first row expects "The Band\nSong
    // title\nBy someone\n\nWords".
    const QString above =
        headers.isEmpty() ? QString() : headers.join(u'\n') + QStringLiteral("\n\n");
    QCOMPARE(lyrics.plainText(), above + QStringLiteral("Words"));
}

// Tools that cut syllables by bytes can split a character between two texts: it is decoded
// whole, in the syllable where it begins, and the rest of the words keep their encoding.
// The words are given whole and cut into texts at byte offsets.
void TstLyrics::splitCharacters_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("detected");
    const QString german = QStringLiteral("Fr\u00e4ulein M\u00fcller sch\u00f6n");
    // The first ä takes bytes 2 and 3 and the ü bytes 11 and 12, so the cuts at 3 and 12 fall
    // inside characters. The cut at 10 falls cleanly before the M.
    QTest::newRow("UTF-8, two bytes")
        << german << QByteArray("UTF-8") << QList<int>{3, 10, 12}
        << QStringList{QStringLiteral("Fr\u00e4|ulein |M\u00fc|ller sch\u00f6n")}
        << QByteArray("UTF-8");
    // The euro sign takes bytes 2 to 4 and the last character bytes 9 to 12. Of the five texts,
    // the second, fourth and fifth hold only continuation bytes, so just two syllables remain.
    QTest::newRow("UTF-8, over three texts")
        << QStringLiteral("5 \u20ac, 1 \U0001F3A4") << QByteArray("UTF-8")
        << QList<int>{3, 4, 10, 12} << QStringList{QStringLiteral("5 \u20ac|, 1 \U0001F3A4")}
        << QByteArray("UTF-8");
    // The second text is a slash followed by the other half of the ä. The letter still belongs to
    // the first line, and the new line begins at "ulein".
    QTest::newRow("UTF-8, a line begun inside a character")
        << german << QByteArray("UTF-8") << QList<int>{-3}
        << QStringList{QStringLiteral("Fr\u00e4"), QStringLiteral("ulein M\u00fcller sch\u00f6n")}
        << QByteArray("UTF-8");
    // The Japanese characters take two bytes and the spaces one, so cuts three bytes apart fall
    // now inside a character, now between two. The first text ends after one byte of "く", which is
    // why the first syllable reads "さく" and the second only "ら".
    QTest::newRow("Shift-JIS") << QStringLiteral("さくら さくら やよいの空は 見わたす限り")
                               << QByteArray("Shift_JIS")
                               << QList<int>{3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36}
                               << QStringList{QStringLiteral(
                                      "さく|ら| さ|くら| や|よ|いの|空|は |見わ|た|す限|り")}
                               << QByteArray("SHIFT_JIS");
    QList<int> everyThird;
    // The 24 characters before the last take two bytes each, 48 in all, so the cut at 48 falls
    // exactly before the last character and the one at 49 inside it.
    for (int i = 3; i <= 48; i += 3)
        everyThird << i;
    // The last character, of four bytes, is cut after its first.
    QTest::newRow("GB18030")
        << QStringLiteral("床前明月光，疑是地上霜。举头望明月，低头思故乡。\U0001F3A4")
        << QByteArray("GB18030") << everyThird + QList<int>{49}
        << QStringList{QStringLiteral(
               "床前|明|月光|，|疑是|地|上霜|。|举头|望|明月|，|低头|思|故乡|。|\U0001F3A4")}
        << QByteArray("GB18030");
}

void TstLyrics::splitCharacters()
{
    QFETCH(QString, words);
    QFETCH(QByteArray, encoding);
    QFETCH(QList<int>, cuts);
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, detected);
    const std::string bytes = KaraokeWriter::encoded(words, encoding);
    KaraokeWriter k(KaraokeWriter::SoftKaraoke);
    k.header("@KMIDI KARAOKE FILE");
    int from = 0; // a cut below 0 begins a line
    uint32_t tick = 0;
    // The end of the bytes serves as the last cut, so the loop also writes the piece after the
    // final split.
    cuts << int(bytes.size());
    for (const int cut : cuts) {
        const size_t at = size_t(std::abs(from));
        std::string piece = from < 0 ? "/" : "";
        // The sizes of the cuts must rise: the length is an unsigned difference, which would wrap
        // round if a cut lay before the one it follows.
        piece.append(bytes, at, size_t(std::abs(cut)) - at);
        k.text(tick, piece);
        from = cut;
        tick += 24;
    }
    const Lyrics lyrics = wordsOf(k.bytes());
    QCOMPARE(lyrics.encoding(), detected);
    QCOMPARE(layout(lyrics), lines);
    // The only header is one that is not shown, so the plain text is just the lines, without the
    // marks between syllables.
    QCOMPARE(lyrics.plainText(), lines.join(u'\n').remove(u'|'));
}

// A file with both: the lyric events are the words; the headers still stand above them.
void TstLyrics::lyricEventsBeforeTexts()
{
    KaraokeWriter k(KaraokeWriter::LyricEvents);
    k.header("@TTitle").text(0, "sung").text(96, " words");
    // Tick 48 lies between the two lyric events, so if this text were taken for words it would
    // show up in the middle of the line.
    k.otherTrackText(48, "/not words");
    const Lyrics lyrics = wordsOf(k.bytes());
    QCOMPARE(lyrics.headers(), QStringList{"Title"});
    QCOMPARE(layout(lyrics), QStringList{"sung| words"});
}

void TstLyrics::noWords_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("no texts") << MidiWriter::oneNote(500);
    MidiWriter comments;
    // Type 0x01 is the plain text event that soft karaoke uses too, so the event type alone must
    // not turn comments into words.
    comments.track().meta(0, 0x01, "Sequenced by someone").meta(0, 0x01, "Copyright").endOfTrack();
    QTest::newRow("texts that are no karaoke") << comments.bytes();
    KaraokeWriter empty(KaraokeWriter::LyricEvents);
    empty.text(0, "").text(10, " \r");
    QTest::newRow("empty lyric events") << empty.bytes();
    KaraokeWriter spaces(KaraokeWriter::LyricEvents);
    // A no-break space and an ideographic space: a test for ASCII blanks alone would take these
    // for words.
    spaces.text(0, "\xC2\xA0").text(10, " \xE3\x80\x80\r");
    QTest::newRow("lyric events of spaces beyond ASCII") << spaces.bytes();
    KaraokeWriter onlyHeaders(KaraokeWriter::SoftKaraoke);
    onlyHeaders.header("@KMIDI KARAOKE FILE").header("@V0100");
    QTest::newRow("only the format's own headers") << onlyHeaders.bytes();
}

void TstLyrics::noWords()
{
    QFETCH(QByteArray, file);
    const Lyrics lyrics = wordsOf(file);
    QVERIFY(lyrics.isEmpty());
    QVERIFY(lyrics.lines().empty());
    // With no syllables there is none to point at, however late the time; -1 is also the answer
    // before the first syllable of a song that has words.
    QCOMPARE(lyrics.syllableAt(1000), -1);
}

// At 120 beats a minute 96 ticks are 500 ms; a tempo change halves the speed after 1 s.
void TstLyrics::syllableTimes_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<int>("syllable");
    QTest::newRow("before the first") << qint64(-20) << -1;
    QTest::newRow("on the first") << qint64(0) << 0;
    QTest::newRow("just before the second") << qint64(499) << 0;
    QTest::newRow("on the second") << qint64(500) << 1;
    // The third syllable begins at 1000 ms and lasts until 2000 ms. Were the tempo change ignored,
    // the fourth would begin at 1500 ms and this row would give 3.
    QTest::newRow("after the tempo change") << qint64(1999) << 2;
    QTest::newRow("on the last") << qint64(2000) << 3;
    QTest::newRow("long after") << qint64(60000) << 3;
}

void TstLyrics::syllableTimes()
{
    QFETCH(qint64, ms);
    QFETCH(int, syllable);
    // The ticks given to this writer count from the event before, unlike the running ticks given
    // to KaraokeWriter, so the four words stand at ticks 0, 96, 192 and 288.
    MidiWriter w(0, 96);
    w.track()
        .tempo(0, 500000)
        .meta(0, 0x05, "one ")
        .meta(96, 0x05, "two ")
        .meta(96, 0x05, "three ") // 1000 ms
        .tempo(0, 1000000)
        .meta(96, 0x05, "four") // 2000 ms
        .endOfTrack();
    const Lyrics lyrics = wordsOf(w.bytes());
    // Must stand before the access below: QCOMPARE leaves the test when it fails, so index 3 is
    // not read from a shorter list.
    QCOMPARE(lyrics.syllables().size(), size_t(4));
    QCOMPARE(lyrics.syllables()[3].ms, 2000);
    QCOMPARE(lyrics.syllableAt(ms), syllable);
}

void TstLyrics::encodings_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("detected");
    QTest::newRow("UTF-8") << Western << QByteArray("UTF-8") << QByteArray("UTF-8");
    // ASCII is a subset of UTF-8 and is reported as such.
    QTest::newRow("ASCII") << QStringLiteral("Plain words") << QByteArray("UTF-8")
                           << QByteArray("UTF-8");
    // The dash, the curly quotes and the euro sign lie in 0x80 to 0x9F, where ISO 8859-1 has
    // control characters; they tell the two encodings apart.
    QTest::newRow("Windows-1252") << Western + QStringLiteral(" – “quoted” €")
                                  << QByteArray("windows-1252") << QByteArray("WINDOWS-1252");
    QTest::newRow("Shift-JIS") << QStringLiteral("さくら さくら やよいの空は 見わたす限り")
                               << QByteArray("Shift_JIS") << QByteArray("SHIFT_JIS");
}

// The words are cut into syllables at spaces, as a file does; one encoding for all of them.
void TstLyrics::encodings()
{
    QFETCH(QString, words);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, detected);
    KaraokeWriter k(KaraokeWriter::SoftKaraoke);
    // The title is written in the same encoding as the words, since one detected encoding has to
    // serve both.
    k.header("@T" + KaraokeWriter::encoded(words.section(u' ', 0, 0), encoding));
    uint32_t tick = 0;
    for (const QString& word : words.split(u' ')) {
        k.text(tick, KaraokeWriter::encoded(word + u' ', encoding));
        tick += 24;
    }
    const Lyrics lyrics = wordsOf(k.bytes());
    QCOMPARE(lyrics.encoding(), detected);
    // Every word was written with a space after it, the last one too; lineText leaves out that
    // final space, while syllableText keeps it.
    QCOMPARE(lyrics.lineText(0), words);
    QCOMPARE(lyrics.headers(), QStringList{words.section(u' ', 0, 0)});
}

// Only well-formed UTF-8 is taken as it stands; anything else goes to uchardet. "|" parts
// texts of one stream of words, where a character may be split between two of them.
void TstLyrics::wellFormedUtf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf8");
    QTest::newRow("two bytes") << QByteArray("caf\xc3\xa9") << true;
    QTest::newRow("three bytes") << QByteArray("\xe2\x82\xac 5") << true;
    QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x8e\xa4 la") << true;
    // The lead byte 0xC3 promises one more byte, and the text ends without it.
    QTest::newRow("cut short") << QByteArray("caf\xc3") << false;
    QTest::newRow("stray continuation") << QByteArray("\xa9t\xe9") << false;
    // These two bytes would spell "/", which fits in one; UTF-8 allows only the shortest form.
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
    // The bytes would give U+D800, half of a surrogate pair, which is not a character in UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
    QTest::newRow("split between texts") << QByteArray("Fr\xc3|\xa4ulein") << true;
    QTest::newRow("split over three texts") << QByteArray("\xf0|\x9f\x8e|\xa4") << true;
    QTest::newRow("split, not continued") << QByteArray("caf\xc3|e") << false;
    // The first 0xA9 completes the é; the second has no lead byte left to belong to.
    QTest::newRow("split, continued twice") << QByteArray("caf\xc3|\xa9|\xa9") << false;
}

void TstLyrics::wellFormedUtf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf8);
    const QList<QByteArray> parts = bytes.split('|');
    // The texts only view the bytes in parts, which must therefore live until the detection is
    // done.
    std::vector<TextDecoding::Text> texts;
    for (const QByteArray& part : parts)
        texts.push_back({std::string_view(part.constData(), size_t(part.size())), 1});
    QCOMPARE(TextDecoding::detect(texts).name() == "UTF-8", utf8);
}

// Bytes that decode to nothing printable never reach the words, and never cut them short.
void TstLyrics::badBytes()
{
    KaraokeWriter k(KaraokeWriter::LyricEvents);
    // The length is given because the text holds a zero byte; without it the string would end
    // after "be".
    k.text(0, std::string("be\0fore ", 8))
        .text(10, "\x01\x1b[31m\x7f")
        .text(20, "\xc3\x28 ")
        .text(30, "af\tter");
    const Lyrics lyrics = wordsOf(k.bytes());
    const QString line = lyrics.lineText(0);
    // Only the two ends are compared, as what the ill-formed bytes between them turn into depends
    // on the encoding guessed.
    QVERIFY2(line.startsWith(QStringLiteral("before ")), qPrintable(line));
    // The tab is not simply dropped but becomes a space, so the words on either side of it stay
    // apart.
    QVERIFY2(line.endsWith(QStringLiteral("af ter")), qPrintable(line));
    // Line breaks are control characters as well, so the text of the syllables must hold none of
    // those either.
    for (const QChar c : lyrics.text())
        QVERIFY2(c.category() != QChar::Other_Control, qPrintable(line));
}

// The file ends inside a text's bytes: the words before it are all there, the cut text
// is dropped.
void TstLyrics::textCutShortByDamage()
{
    KaraokeWriter k(KaraokeWriter::LyricEvents, 192);
    k.text(0, "whole ").text(96, "words ").text(192, "cut short here");
    QByteArray file = k.bytes();
    const qsizetype cut = file.indexOf("cut short");
    QVERIFY(cut > 0);
    // Three of the 14 bytes of the last text remain, so its stated length runs past the end of the
    // file.
    file.truncate(cut + 3);
    const Lyrics lyrics = wordsOf(file);
    QCOMPARE(layout(lyrics), QStringList{"whole |words "});
}

// Far more words than any song: the first ones are kept, up to the bounds, and no more.
void TstLyrics::boundedWords()
{
    KaraokeWriter many(KaraokeWriter::LyricEvents);
    // Every second text ends a line, so lines hold two syllables each. The 50 texts over the limit
    // would add 25 lines, which the counts below would show.
    for (int i = 0; i < Lyrics::MaxSyllables + 50; ++i)
        many.text(uint32_t(i), i % 2 ? "la\r" : "la ");
    const Lyrics lyrics = wordsOf(many.bytes());
    QCOMPARE(lyrics.syllables().size(), size_t(Lyrics::MaxSyllables));
    QCOMPARE(lyrics.lines().size(), size_t(Lyrics::MaxSyllables / 2));

    KaraokeWriter longText(KaraokeWriter::LyricEvents);
    // The limit applies to each text by itself: the long one is cut, and the short one after it
    // still arrives whole. With one byte to a letter, the size in characters equals the size in
    // bytes.
    longText.text(0, std::string(100000, 'a')).text(10, "end");
    const Lyrics one = wordsOf(longText.bytes());
    QCOMPARE(one.syllableText(0).size(), qsizetype(Lyrics::MaxTextBytes));
    QCOMPARE(one.syllableText(1), QStringLiteral("end"));

    // Cut inside a character: the character is left out with the rest, and the words stay
    // UTF-8.
    KaraokeWriter cutInside(KaraokeWriter::LyricEvents);
    // The limit falls between the two bytes of the ä: its first byte is the last one allowed. Kept
    // alone, that byte would make the words ill-formed UTF-8.
    cutInside.text(0, std::string(Lyrics::MaxTextBytes - 1, 'a') + "\xc3\xa4 ")
        .text(10, "\xc3\xa4nd");
    const Lyrics cut = wordsOf(cutInside.bytes());
    QCOMPARE(cut.encoding(), QByteArray("UTF-8"));
    QCOMPARE(cut.syllableText(0), QString(qsizetype(Lyrics::MaxTextBytes - 1), u'a'));
    // The next text begins with a whole character, which must not be joined to the half one
    // dropped before it.
    QCOMPARE(cut.syllableText(1), QStringLiteral("\u00e4nd"));
}

void TstLyrics::conformanceKaraokeFile()
{
    // Without the conformance files the test is skipped and not failed, so the others can still
    // run anywhere.
    if (skipConformance())
        QSKIP(conformanceMissing());
    const QString path = conformanceDir() + QStringLiteral("/test-karaoke-kar.mid");
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
    const Lyrics lyrics = wordsOf(f.readAll());
    QCOMPARE(lyrics.headers(), QStringList{"Mary Was A Little Lame"});
    // The comment on the first track is not part of the words.
    QCOMPARE(lyrics.lineText(0), QStringLiteral("Mary was a little lame,"));
    // Checked before the last line is read, so that index 4 is known to exist.
    QCOMPARE(lyrics.lines().size(), size_t(5));
    QCOMPARE(lyrics.lineText(4), QStringLiteral("A little lame was she!"));
}

// No window is opened here, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TstLyrics)
#include "tst_lyrics.moc"
