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
// Resident memory (VmRSS) is read after every track; the level after 100, 500, 1,000 and 2,000
// tracks is the mean of the last 10 readings, and the goal is the last within 5 % of the first.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "soundfontfiles.h"
#include "temptree.h"
#include "trackwords.h"
#include "transport.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int TracksPerFolder = 100;
constexpr int TrackMs = 400;
constexpr int Averaged = 10; // tracks whose readings make one level

// The drum kits of a GS SoundFont (bank 128): Standard, Room, Power, Electronic, TR-808,
// Jazz, Brush, Orchestra, SFX.
constexpr uint8_t Kits[] = {0, 8, 16, 24, 25, 32, 40, 48, 56};

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Track `n`: three channels of programs that differ from track to track, in keys and
// velocities that move about the range (so that other zones of each preset are reached),
// and a drum kit on channel 10. 120 beats a minute, division 96: 77 ticks are 400 ms.
QByteArray track(int n)
{
    MidiWriter w(0, 96);
    w.track();
    const uint8_t programs[] = {uint8_t(n * 37 % 128), uint8_t((n * 11 + 64) % 128),
                                uint8_t((n * 5 + 100) % 128)};
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if (n % 7 == ch)
            w.control(0, ch, 0, 8); // now and then a variation bank
        w.program(0, ch, programs[ch]);
    }
    w.program(0, 9, Kits[n % std::size(Kits)]);
    for (uint8_t ch = 0; ch < 3; ++ch) {
        const uint8_t key = uint8_t(24 + (n * 13 + ch * 17) % 80);
        w.noteOn(0, ch, key, uint8_t(30 + (n * 29 + ch * 31) % 97));
    }
    w.noteOn(0, 9, uint8_t(35 + n % 47), 100);
    w.noteOn(38, 9, uint8_t(35 + (n * 3) % 47), 90);
    w.noteOff(38, 9, uint8_t(35 + n % 47)).noteOff(0, 9, uint8_t(35 + (n * 3) % 47));
    for (uint8_t ch = 0; ch < 3; ++ch)
        w.noteOff(ch == 0 ? 1 : 0, ch, uint8_t(24 + (n * 13 + ch * 17) % 80));
    w.endOfTrack(0);
    return w.bytes();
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
                       track(n))) {
            std::fprintf(stderr, "bench_growth: cannot write the tracks\n");
            return 1;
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
    int opened = 0;
    QObject::connect(frm.MMC, &Mmc::trackOpened, [&opened] { ++opened; });
    frm.dirList->setPath(tree.path("music"));
    frm.Cmd_Click(Transport::Start);

    std::vector<int> marks;
    for (int mark : {100, 500, 1000})
        if (mark < tracks)
            marks.push_back(mark);
    marks.push_back(tracks);
    const int step = frm.MMC->sampleRate() / 100;
    const double t0 = bench::wallSeconds();
    // Resident memory after each track: read as the track after it opens (after the last
    // track, the first of the next round), once the one before has played to its end.
    std::vector<long> after;
    after.reserve(size_t(tracks));
    int waited = 0;
    while (opened <= tracks && bench::wallSeconds() - t0 < 1800) {
        frm.MMC->advance(step);
        QCoreApplication::processEvents();
        if (opened > waited) {
            waited = opened;
            frm.MMC->waitForLoudness(30000);
            if (opened > 1)
                after.push_back(residentKb());
        }
    }
    if (int(after.size()) < tracks) {
        std::fprintf(stderr, "bench_growth: only %d of %d tracks played\n", opened, tracks);
        return 1;
    }
    // The level after N tracks: the mean over tracks N-9 to N, as what stays pinned changes
    // from one track to the next with the last few tracks' instruments.
    std::vector<std::pair<int, double>> levels;
    for (int mark : marks) {
        double sum = 0;
        for (int k = mark - Averaged; k < mark; ++k)
            sum += double(after[size_t(k)]);
        levels.emplace_back(mark, sum / Averaged / 1024.0);
    }
    frm.Cmd_Click(Transport::Stop);

    bench::Table table("Memory growth: resident memory over many tracks of varied programs");
    const double first = levels.front().second;
    for (const auto& [count, mib] : levels)
        table.info(bench::format("after %d tracks", count), bench::format("%.1f MiB", mib), "-",
                   bench::format("%.3f", mib / first));
    table.ratio(bench::format("after %d tracks against after %d", levels.back().first,
                              levels.front().first),
                levels.back().second, first, "MiB", 1.05, "%.1f");
    table.note(bench::format("%d tracks of %d ms, 3 programs and a drum kit each, through the "
                             "window on the manual clock with the default SoundFont, even "
                             "loudness %s; each level the mean of the readings after its last %d "
                             "tracks; %.0f s in all.",
                             tracks, TrackMs, evenLoudness ? "on" : "off", Averaged,
                             bench::wallSeconds() - t0));
    table.print();
    return 0;
}
