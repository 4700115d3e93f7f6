// Resident memory over a long session: 2,000 short tracks of varied programs and drum kits,
// one after another, through the real window and device, against the level after the first 100.
//
//   bench_growth [tracks, default 2000] [--no-even-loudness]
//
// The window is built offscreen with the device on the manual clock and the default SoundFont;
// "Start" plays the folder's tracks in random order, each once, and the jukebox moves on to the
// next track by itself when one ends, as in real play: each track's presets are pinned as it
// opens and unpinned as others follow, its loudness is measured on the analysis's own thread
// (and kept in a cache file of this run's own), and its words are read for the lyrics. The
// clock renders as fast as it can; each track waits for its loudness figure before it plays on,
// as a track playing in real time would, so no analysis piles up behind the clock.
//
// What a reading in play holds depends on which instruments the last few tracks happened to
// load, so each level after 100, 500, 1,000 and 2,000 tracks is a settled one: the jukebox is
// stopped, the same few tracks are played on the device, twice (so the same presets stay pinned
// each time), the loudness analysis is waited for, and resident memory (VmRSS) is read; then Start
// goes on. The goal is the last level within 5 % of the first. The mean of the readings in
// play over the last 10 tracks before each mark is shown beside it, with the settled level's
// split (anonymous and file-backed pages, the heap in use and free).
#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "soundfontfiles.h"
#include "temptree.h"
#include "trackwords.h"
#include "transport.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int TracksPerFolder = 100;
constexpr int TrackMs = 400; // bench::variedTrack
constexpr int Averaged = 10; // tracks whose readings in play make one level
constexpr int Reference = 3; // tracks played before a settled reading

long residentKb()
{
    return long(bench::memoryNow().residentMib * 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int tracks = 2000;
    bool evenLoudness = true; // off: what the analysis leaves aside, to compare
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--no-even-loudness")
            evenLoudness = false;
        else
            tracks = std::max(100, std::atoi(argv[i]));
    }
    if (SoundFontFiles::findDefault().isEmpty()) {
        std::fprintf(stderr, "bench_growth: no General MIDI SoundFont installed\n");
        return 1;
    }
    TempTree tree;
    for (int n = 0; n < tracks; ++n)
        if (!tree.file(QByteArray("music/album") + QByteArray::number(n / TracksPerFolder) +
                           "/track" + QByteArray::number(n) + ".mid",
                       bench::variedTrack(n))) {
            std::fprintf(stderr, "bench_growth: cannot write the tracks\n");
            return 1;
        }
    // What is played before each settled reading: as many tracks as stay pinned after they
    // have played, the first three of the run, outside the folder that Start plays.
    std::vector<QByteArray> reference;
    for (int n = 0; n < Reference; ++n) {
        const QByteArray name = "reference/track" + QByteArray::number(n) + ".mid";
        if (!tree.file(name, bench::variedTrack(n))) {
            std::fprintf(stderr, "bench_growth: cannot write the tracks\n");
            return 1;
        }
        reference.push_back(tree.path(name));
    }

    FrmMainOptions options = FrmMainOptions::manualClock(QString());
    options.device.evenLoudness = evenLoudness;
    options.device.loudnessCache = QFile::decodeName(tree.path("cache/loudness"));
    FrmMain frm(options);
    frm.Load();
    frm.show();
    TrackWords words(*frm.MMC);
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont()) {
        std::fprintf(stderr, "bench_growth: the device has no SoundFont\n");
        return 1;
    }
    Mmc& device = *frm.MMC;
    const int step = device.sampleRate() / 100;
    const auto play = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            device.advance(step);
            QCoreApplication::processEvents();
        }
    };
    // Tracks the jukebox has opened since its last Start; the device's own opens of the
    // reference tracks are not counted.
    int opened = 0;
    bool counting = true;
    QObject::connect(frm.MMC, &Mmc::trackOpened, [&] { opened += counting; });
    const auto start = [&] {
        opened = 0;
        frm.dirList->setPath(tree.path("music")); // back to the top, as a listener would
        frm.Cmd_Click(Transport::Start);
    };
    // Stopped, the reference tracks played to their ends twice and closed, the loudness
    // analysis idle: what stays in memory is then the same at every mark but for what has
    // grown. Twice, as the presets of the last tracks pushed out of those kept pinned go only
    // once a track opened after them has started; the second round's are the same presets.
    const auto settle = [&] {
        counting = false;
        frm.Cmd_Click(Transport::Stop);
        play(200); // the fade and the reset
        for (int round = 0; round < 2; ++round)
            for (const QByteArray& path : reference) {
                device.setFileName(path);
                device.setCommand("Open");
                device.setFrom(0);
                device.setCommand("Play");
                play(TrackMs + 200);
            }
        device.setCommand("Close");
        play(100);
        device.waitForLoudness(60000);
        play(100);
        const bench::Memory s = bench::memoryNow();
        counting = true;
        return s;
    };

    std::vector<int> marks;
    for (int mark : {100, 500, 1000})
        if (mark < tracks)
            marks.push_back(mark);
    marks.push_back(tracks);
    const double t0 = bench::wallSeconds();
    // Resident memory in play after each track: read as the track after it opens, once the
    // one before has played to its end. The track open at a mark is cut short by Stop, and
    // not counted.
    std::vector<long> after;
    after.reserve(size_t(tracks));
    std::vector<bench::Memory> settled;
    start();
    int waited = 0;
    while (int(after.size()) < tracks && bench::wallSeconds() - t0 < 1800) {
        play(10);
        if (opened > waited) {
            waited = opened;
            device.waitForLoudness(30000);
            if (opened > 1)
                after.push_back(residentKb());
            if (int(after.size()) == marks[settled.size()]) {
                settled.push_back(settle());
                if (settled.size() < marks.size()) {
                    waited = 0;
                    start();
                }
            }
        }
    }
    if (int(after.size()) < tracks) {
        std::fprintf(stderr, "bench_growth: only %zu of %d tracks played\n", after.size(), tracks);
        return 1;
    }
    frm.Cmd_Click(Transport::Stop);

    bench::Table table("Memory growth: resident memory over many tracks of varied programs");
    const double first = settled.front().residentMib;
    for (size_t m = 0; m < marks.size(); ++m) {
        const int mark = marks[m];
        // In play: the mean over tracks mark-9 to mark, as what stays pinned changes from one
        // track to the next with the last few tracks' instruments.
        double sum = 0;
        for (int k = mark - Averaged; k < mark; ++k)
            sum += double(after[size_t(k)]);
        const double inPlay = sum / Averaged / 1024.0;
        const bench::Memory& s = settled[m];
        table.info(bench::format("after %d tracks, settled", mark),
                   bench::format("%.1f MiB", s.residentMib), "-",
                   bench::format("%.3f", s.residentMib / first));
        table.info(bench::format("after %d tracks, in play", mark),
                   bench::format("%.1f MiB", inPlay), "-", bench::format("%.3f", inPlay / first));
        table.note(bench::format("after %d tracks, settled: %.1f MiB anonymous, %.1f MiB "
                                 "file-backed; heap %.1f MiB in use, %.1f MiB free.",
                                 mark, s.anonMib, s.fileMib, s.heapUsedMib, s.heapFreeMib));
    }
    table.ratio(
        bench::format("settled after %d tracks against after %d", marks.back(), marks.front()),
        settled.back().residentMib, first, "MiB", 1.05, "%.1f");
    table.note(bench::format("%d tracks of %d ms, 3 programs and a drum kit each, through the "
                             "window on the manual clock with the default SoundFont, even "
                             "loudness %s; settled: stopped, the same %d tracks played twice, the "
                             "loudness analysis idle; in play: the mean of the readings after "
                             "the last %d tracks; %.0f s in all.",
                             tracks, TrackMs, evenLoudness ? "on" : "off", Reference, Averaged,
                             bench::wallSeconds() - t0));
    table.print();
    return 0;
}
