// The words of a track: what the lyrics window adds to a track's start, and what following the
// highlight costs.
//
//   bench_lyrics [trials, default 20]
//
// Track start: the 1 MB dense file with 2000 syllables of Windows-1252 words on a track of
// their own (so the encoding is detected), started with ">|" through the real window on the
// manual clock, with no SoundFont, against the same without the lyrics window and its words.
// The click (the file read, made ready and handed to the audio thread) is what the first sound
// waits for; the words are read and laid out in the event loop's next turn, while the audio
// thread already plays, and painted in the turn after: those two turns are shown beside it.
// The median of the trials counts.
//
// Following: a 12-second song with a syllable every 200 ms plays in real time on the silent
// clock, offscreen, for 8 s with the lyrics window open and for 8 s with it closed, and for 8 s
// with no lyrics window at all; the process's CPU time over the wall time is the cost, in
// percent of one core.
//
// One long line: 2,000, 10,000 and 100,000 syllables a millisecond apart with no line break
// between them, played for 2 s (the shortest song's words) with the window open against 2 s
// with it closed. The highlight moves some 500 times a second in each, and the view scrolls on
// each new screen line; what an update costs must not grow with the song. The words keep at
// most Lyrics::MaxSyllables syllables: 100,000 in the file show as the first 10,000.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "lyrics.h"
#include "lyricswindow.h"
#include "midiwriter.h"
#include "temptree.h"
#include "trackwords.h"
#include "transport.h"

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr int LongLineMs = 2000; // within the words of the shortest song

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// `song` with a track of `syllables` Windows-1252 lyric events, `ticks` apart, added; a line
// ends every eighth syllable unless `breaks` is false.
QByteArray withWords(QByteArray song, int syllables, uint32_t ticks, bool breaks = true)
{
    MidiWriter words(1, 480);
    words.track();
    for (int i = 0; i < syllables; ++i)
        words.meta(i ? ticks : 0, 0x05, i % 8 == 7 && breaks ? "\xe9t\xe9\r" : "d\xe9j\xe0 ");
    words.endOfTrack();
    const QByteArray file = words.bytes();
    song += file.mid(file.indexOf("MTrk"));
    const auto tracks = uint16_t((uint8_t(song[10]) << 8 | uint8_t(song[11])) + 1);
    song[9] = 1; // format 1
    song[10] = char(tracks >> 8);
    song[11] = char(tracks & 0xFF);
    return song;
}

struct Setup
{
    std::unique_ptr<FrmMain> frm;
    std::unique_ptr<TrackWords> words;
    std::unique_ptr<LyricsWindow> lyrics;

    Setup(const FrmMainOptions& options, const QByteArray& folder, bool window, bool open)
    {
        frm = std::make_unique<FrmMain>(options);
        frm->MMC->waitUntilReady(20000);
        frm->Load();
        frm->show();
        if (window) {
            words = std::make_unique<TrackWords>(*frm->MMC);
            lyrics = std::make_unique<LyricsWindow>(*frm, *words);
            if (open)
                lyrics->toggle();
        }
        frm->dirList->setPath(folder);
        frm->Cmd_Click(Transport::Start);
        QCoreApplication::processEvents();
    }
};

struct Start
{
    double clickMs = 0; // ">|": the track closed, the next read, made ready and started
    double wordsMs = 0; // the two turns of the event loop after it: the words read, then drawn
};

Start start(Setup& s)
{
    Start r;
    const double t0 = bench::wallSeconds();
    s.frm->Cmd_Click(Transport::Next);
    const double t1 = bench::wallSeconds();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents(); // the paints the first turn asked for
    r.clickMs = (t1 - t0) * 1e3;
    r.wordsMs = (bench::wallSeconds() - t1) * 1e3;
    return r;
}

double followingPercent(const QByteArray& folder, bool window, bool open, int ms = 8000)
{
    FrmMainOptions options;
    options.device.output = Mmc::Output::Silent;
    Setup s(options, folder, window, open);
    const double cpu0 = processCpuSeconds();
    const double wall0 = bench::wallSeconds();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return (processCpuSeconds() - cpu0) / (bench::wallSeconds() - wall0) * 100.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    TempTree tree;
    const QByteArray big = withWords(bench::denseSongOfSize(1 << 20), 2000, 240);
    MidiWriter pace(1, 480);
    pace.track().tempo(0, 500000).noteOn(0, 0, 60, 1).noteOff(12 * 960, 0, 60).endOfTrack();
    const QByteArray following = withWords(pace.bytes(), 60, 192); // 200 ms apart
    if (!tree.isValid() || !tree.file("big/A/words.kar", big) ||
        !tree.file("follow/A/words.kar", following)) {
        std::fprintf(stderr, "bench_lyrics: cannot write the songs\n");
        return 1;
    }
    // 480 ticks a beat at 120 beats a minute: 1 tick is 1.04 ms.
    const int longLines[] = {2000, 10000, 100000};
    for (const int syllables : longLines) {
        MidiWriter note(1, 480);
        note.track().tempo(0, 500000).noteOn(0, 0, 60, 1).noteOff(uint32_t(syllables) + 960, 0, 60);
        const QByteArray song = withWords(note.endOfTrack().bytes(), syllables, 1, false);
        if (!tree.file(bench::format("long%d/A/words.kar", syllables).c_str(), song)) {
            std::fprintf(stderr, "bench_lyrics: cannot write the songs\n");
            return 1;
        }
    }

    Setup with(FrmMainOptions::manualClock(), tree.path("big"), true, true);
    Setup without(FrmMainOptions::manualClock(), tree.path("big"), false, false);
    std::vector<double> withMs, withoutMs, wordsMs, noWordsMs;
    for (int i = 0; i < trials; ++i) {
        const Start w = start(with);
        const Start wo = start(without);
        withMs.push_back(w.clickMs);
        withoutMs.push_back(wo.clickMs);
        wordsMs.push_back(w.clickMs + w.wordsMs);
        noWordsMs.push_back(wo.clickMs + wo.wordsMs);
    }
    const double open = followingPercent(tree.path("follow"), true, true);
    const double closed = followingPercent(tree.path("follow"), true, false);
    const double none = followingPercent(tree.path("follow"), false, false);
    std::vector<std::pair<double, double>> longLine; // open, closed
    for (const int syllables : longLines) {
        const QByteArray folder = tree.path(bench::format("long%d", syllables).c_str());
        longLine.emplace_back(followingPercent(folder, true, true, LongLineMs),
                              followingPercent(folder, true, false, LongLineMs));
    }

    bench::Table table("Lyrics window");
    table.difference(bench::format("Track start, 1 MB file with %d syllables, window open", 2000),
                     bench::median(withMs), bench::median(withoutMs), "ms", 2.0, "%.2f");
    table.difference("The words on screen: the click and the event loop's next two turns",
                     bench::median(wordsMs), bench::median(noWordsMs), "ms", 2.0, "%.2f");
    table.difference("Following the highlight, window open (% of one core)", open, none, "%", 1.0,
                     "%.2f");
    table.difference("Window closed (% of one core)", closed, none, "%", 1.0, "%.2f");
    for (size_t i = 0; i < longLine.size(); ++i)
        table.difference(bench::format("One line of %d syllables 1 ms apart, window open against "
                                       "closed (%% of one core)",
                                       longLines[i]),
                         longLine[i].first, longLine[i].second, "%", 20.0, "%.2f");
    // What the window adds at 10,000 and 100,000 syllables against what it adds at 2,000.
    const double added2000 = std::max(0.01, longLine[0].first - longLine[0].second);
    for (size_t i = 1; i < longLine.size(); ++i)
        table.ratio(bench::format("One line: the window's cost at %d syllables against at %d",
                                  longLines[i], longLines[0]),
                    longLine[i].first - longLine[i].second, added2000, "%", 1.5, "%.2f");
    table.note(bench::format("Track start: median of %d trials; baseline the same window without "
                             "the lyrics window and its words.",
                             trials));
    table.note("Following: 8 s of a song with a syllable every 200 ms on the silent clock; "
               "baseline the same with no lyrics window.");
    table.note(bench::format("One line: %d s from the start, the highlight moving some 500 times "
                             "a second; baseline the same with the lyrics window closed. The words "
                             "keep the first %d syllables of a longer song.",
                             LongLineMs / 1000, Lyrics::MaxSyllables));
    return table.print() == 0 ? 0 : 1;
}
