// How long the window stops answering when a big track comes: the longest gap between the
// ticks of a 1 ms timer on the window's thread from a click on Next (">|") or Start until the
// next track has played a moment, for a 30 MB dense file and an 8 MB hostile one of program
// changes and sysex, against the same for a dense file of 10 s (18 kB) in the same run. And Quit
// with a track of 65,535 tracks that each play a note, from the click to the device gone.
//
//   bench_stall [trials, default 5]
//
// The window runs offscreen; the device plays into a private PulseAudio server's null sink, so
// that each track's instruments are found and pinned as with sound (on the silent clock, when
// no server starts, they are not). The median of the trials counts.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "pulseserver.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// The longest gap between ticks of a 1 ms timer from `action` until `ms` have passed and `done`
// holds (10 s at most).
template <class Action, class Done> double longestGapMs(Action&& action, Done&& done, int ms)
{
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    double last = bench::wallSeconds();
    double longest = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const double now = bench::wallSeconds();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticks.start();
    bench::idle(20);
    longest = 0;
    last = bench::wallSeconds();
    QTimer::singleShot(0, [&] { action(); });
    const double t0 = bench::wallSeconds();
    while (bench::wallSeconds() - t0 < 10 && (bench::wallSeconds() - t0 < ms / 1e3 || !done()))
        bench::idle(5);
    // The gap that is still open counts too.
    longest = std::max(longest, bench::wallSeconds() - last);
    return longest * 1e3;
}

// One track of `tracks` tracks, each a note.
QByteArray manyTracks(int tracks)
{
    MidiWriter w(1, 96);
    for (int i = 0; i < tracks; ++i)
        w.track()
            .noteOn(0, uint8_t(i % 16), uint8_t(36 + i % 60), 80)
            .noteOff(96, uint8_t(i % 16), uint8_t(36 + i % 60))
            .endOfTrack();
    return w.bytes();
}

// A hostile file of at least `bytes` bytes: program changes and bank selects on every channel,
// each with a system exclusive message (GM, GS and XG mode switches, GS rhythm part
// assignments), one tick apart, and now and then a note: its walk reaches nearly every bank and
// program on every channel.
QByteArray programsAndSysex(qsizetype bytes)
{
    MidiWriter w(0, 96);
    w.track();
    const qsizetype rounds = bytes / 19 + 1; // some 19 bytes a round
    for (qsizetype i = 0; i < rounds; ++i) {
        const auto ch = uint8_t(i % 16);
        const auto program = uint8_t((i * 7) % 128);
        w.control(1, ch, 0, uint8_t((i / 16) % 128)).program(0, ch, program);
        switch (i % 4) {
        case 0: // GS: channel `ch` a rhythm part or not
        {
            const auto address = uint8_t(0x10 | ((ch + 1) % 16));
            const auto map = uint8_t((i / 4) % 3);
            const auto sum = uint8_t((128 - (0x40 + address + 0x15 + map) % 128) % 128);
            w.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, address, 0x15, map, sum, 0xF7});
            break;
        }
        case 1: // XG system on
            w.sysex(0, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});
            break;
        case 2: // GM system on
            w.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
            break;
        default: // GS reset
            w.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
            break;
        }
        if ((i / 16) % 8 == 0) // on every channel, with many programs and banks
            w.noteOn(0, ch, uint8_t(36 + i % 60), 90).noteOff(1, ch, uint8_t(36 + i % 60));
    }
    return w.endOfTrack().bytes();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    TempTree tree;
    const QByteArray big = bench::denseSongOfSize(30 << 20);
    const QByteArray small = bench::denseSong(10);
    for (const char* name : {"big/in/a.mid", "big/in/b.mid"})
        if (!tree.file(name, big))
            return 1;
    for (const char* name : {"small/in/a.mid", "small/in/b.mid"})
        if (!tree.file(name, small))
            return 1;
    if (!tree.file("many/in/a.mid", manyTracks(65535)))
        return 1;
    const QByteArray hostile = programsAndSysex(8 << 20);
    for (const char* name : {"hostile/in/a.mid", "hostile/in/b.mid"})
        if (!tree.file(name, hostile))
            return 1;

    QTemporaryDir dir;
    PrivatePulseServer pulse;
    QString why;
    const bool sound = pulse.start(dir.path(), &why);
    if (sound)
        pulse.serveThisProcess();
    else
        std::fprintf(stderr, "bench_stall: on the silent clock (%s)\n", qPrintable(why));
    FrmMainOptions options;
    options.device.output = sound ? Mmc::Output::Auto : Mmc::Output::Silent;
    auto frm = std::make_unique<FrmMain>(options);
    frm->Load();
    frm->show();
    if (!frm->MMC->waitUntilReady(60000))
        return 1;
    const auto playing = [&] {
        return frm->MMC->Mode() == Mmc::ModePlaying && frm->MMC->Position() > 0;
    };

    struct Figures
    {
        std::vector<double> start, next;
    };
    const auto measure = [&](const char* folder) {
        Figures f;
        for (int i = 0; i < trials; ++i) {
            frm->dirList->setPath(tree.path(folder));
            f.start.push_back(
                longestGapMs([&] { frm->Cmd_Click(Transport::Start); }, playing, 200));
            f.next.push_back(longestGapMs([&] { frm->Cmd_Click(Transport::Next); }, playing, 200));
            frm->Cmd_Click(Transport::Stop);
            bench::idle(50);
        }
        return f;
    };
    const Figures bigFigures = measure("big");
    const Figures hostileFigures = measure("hostile");
    const Figures smallFigures = measure("small");

    // Quit: the window's part, from the click to the device destroyed with the window.
    std::vector<double> quit;
    for (int i = 0; i < trials; ++i) {
        if (!frm) {
            frm = std::make_unique<FrmMain>(options);
            frm->Load();
            frm->show();
            frm->MMC->waitUntilReady(60000);
        }
        frm->dirList->setPath(tree.path("many"));
        frm->Cmd_Click(Transport::Start);
        const double t0 = bench::wallSeconds();
        while (!playing() && bench::wallSeconds() - t0 < 20)
            bench::idle(5);
        bench::idle(100);
        const double q0 = bench::wallSeconds();
        frm->Cmd_Click(Transport::Quit);
        frm.reset();
        quit.push_back((bench::wallSeconds() - q0) * 1e3);
    }

    bench::Table table("Window stalls: the longest gap between 1 ms ticks of the window's thread");
    table.limit("Next on a 30 MB file", bench::median(bigFigures.next),
                bench::median(smallFigures.next), "ms", 100, "%.1f");
    table.limit("Start on a 30 MB file", bench::median(bigFigures.start),
                bench::median(smallFigures.start), "ms", 100, "%.1f");
    table.limit(bench::format("Next on a file of program changes and sysex (%.1f MB)",
                              hostile.size() / 1048576.0),
                bench::median(hostileFigures.next), bench::median(smallFigures.next), "ms", 100,
                "%.1f");
    table.limit(bench::format("Start on a file of program changes and sysex (%.1f MB)",
                              hostile.size() / 1048576.0),
                bench::median(hostileFigures.start), bench::median(smallFigures.start), "ms", 100,
                "%.1f");
    table.info("Quit with 65,535 tracks each playing a note (ms)",
               bench::format("%.1f", bench::median(quit)), "-");
    table.note(
        bench::format("Medians of %d trials, offscreen, %s; %.1f MB file. Baseline: the "
                      "same for a dense file of 10 s (%.0f kB), in the same run. %s.",
                      trials, sound ? "into a private PulseAudio server" : "on the silent clock",
                      big.size() / 1048576.0, small.size() / 1024.0, bench::machine().c_str()));
    return table.print();
}
