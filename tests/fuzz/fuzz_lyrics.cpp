// libFuzzer target: a track's words from any bytes, decoded, laid out in lines and timed, and
// drawn by the lyrics window's view as the song plays through them. The input is a MIDI file
// (it begins with "MThd" or "RIFF"), or the texts alone, without a file around them:
//   byte 0: the view's width; byte 1: its text size and the lines shown ahead;
//   then texts, each a flags byte and its bytes up to a zero byte. The flags: bit 0 a lyric
//   event (FF 05) else a text event (FF 01), bits 1-2 its track, bits 3-7 the quarter seconds
//   since the text before.
// The texts alone reach the encoding guess, the joining of split characters and the line
// breaking with every byte the fuzzer tries, where a whole file would have to be mutated into
// shape first.
#include "fuzzcheck.h"
#include "lyricscheck.h"
#include "lyricsview.h"
#include "readahead.h"
#include "smf.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr int Division = 96;
constexpr int QuarterSecond = Division / 2; // at the default 120 beats a minute

void check(bool ok, const char* fault)
{
    fuzzCheck(ok, "fuzz_lyrics", fault);
}

smf::Song textsAlone(std::string_view bytes)
{
    smf::Song song;
    song.division = Division;
    song.tempo.push_back({});
    uint64_t tick = 0;
    while (!bytes.empty()) {
        const auto flags = static_cast<uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        const size_t end = std::min(bytes.find('\0'), bytes.size());
        tick += uint64_t(flags >> 3) * QuarterSecond;
        song.texts.push_back({tick, uint8_t(flags & 1 ? 0x05 : 0x01), uint16_t((flags >> 1) & 3),
                              std::string(bytes.substr(0, end))});
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    song.tracks = 4;
    song.lastTick = tick;
    song.retime();
    return song;
}

// What the singer is shown ahead, for every line.
void checkReadAhead(const Lyrics& lyrics)
{
    const int lines = int(lyrics.lines().size());
    check(lines > 0 || readahead::lastShownLine(lyrics, -1, 1) == -1, "a line shown of none");
    for (int current = -1; lines > 0 && current < lines; ++current) {
        for (int ahead = LyricsView::MinAhead; ahead <= LyricsView::MaxAhead; ++ahead) {
            const int last = readahead::lastShownLine(lyrics, current, ahead);
            check(last >= std::max(current, 0) && last < lines, "a shown line outside the words");
        }
        const int dots = readahead::countInDots(lyrics, current, 0);
        check(dots >= 0 && dots <= readahead::CountInDots, "a count-in of too many dots");
    }
}

// The application and the view, made once and ended at exit, so that what they hold is freed.
struct Gui
{
    Gui(int& argc, char** argv) : app(argc, argv) { view.setAttribute(Qt::WA_DontShowOnScreen); }
    QApplication app;
    LyricsView view;
};
std::unique_ptr<Gui> gui;

// The view through the song: each syllable sung in turn, a picture now and then.
void play(const std::shared_ptr<const Lyrics>& lyrics, uint8_t width, uint8_t style)
{
    LyricsView& v = gui->view;
    v.resize(v.minimumWidth() + width * 4, 240);
    v.setScale(LyricsView::MinScale + (style & 7));
    v.setLinesAhead(LyricsView::MinAhead + (style >> 3) % 3);
    v.setLyrics(lyrics);
    static QImage image(v.size(), QImage::Format_RGB32);
    if (image.size() != v.size())
        image = QImage(v.size(), QImage::Format_RGB32);
    const auto paint = [&] {
        QPainter p(&image);
        v.render(&p);
    };
    paint();
    const int syllables = int(lyrics->syllables().size());
    const int every = std::max(1, syllables / 8); // pictures: a few a song
    for (int s = 0; s < syllables; ++s) {
        v.setSung(s);
        v.setHeard(lyrics->syllables()[size_t(s)].ms);
        const int line = lyrics->syllables()[size_t(s)].line;
        check(v.currentLine() == line, "the wrong line sung");
        if (s == 0 || lyrics->syllables()[size_t(s - 1)].line != line)
            check(!v.screenLines(line).isEmpty(), "a line sung without screen lines");
        if (s % every == 0)
            paint();
    }
    check(!v.wordsText().isEmpty(), "no text for a screen reader");
    v.setLyrics(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    gui = std::make_unique<Gui>(*argc, *argv);
    std::atexit([] { gui.reset(); }); // before Qt's own globals go
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    uint8_t width = uint8_t(size);
    uint8_t style = 0;
    std::optional<smf::Song> song;
    if (bytes.starts_with("MThd") || bytes.starts_with("RIFF")) {
        song = smf::parse({data, size});
    } else if (size >= 2) {
        width = data[0];
        style = data[1];
        song = textsAlone(bytes.substr(2));
    }
    if (!song)
        return 0;
    const auto lyrics = std::make_shared<const Lyrics>(Lyrics::fromSong(*song));
    const std::string fault = lyricsFault(*lyrics);
    check(fault.empty(), fault.c_str());
    checkReadAhead(*lyrics);
    play(lyrics, width, style);
    return 0;
}
