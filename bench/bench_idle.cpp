// Idle cost: the CPU that the program uses in 10 s while the jukebox is stopped, before any
// "Start" and after a "Stop", against an empty Qt window whose one label changes every second.
//
//   bench_idle [seconds, default 10] [rounds, default 3]
//
// Each figure comes from a process of its own (this benchmark started again with "--child"),
// offscreen, with a private PulseAudio server as the desktop's sound server, so that the
// program opens a real stream when it plays. The child sets itself up, lets the start-up settle
// (the SoundFont loaded; after a Stop, the output's grace gone by), then measures its own CPU
// time (all threads) over the period and prints it. Rounds alternate, and the median counts.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "lyricswindow.h"
#include "mediacontrols.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"
#include "singermemory.h"
#include "soundfontfiles.h"
#include "temptree.h"
#include "trackwords.h"
#include "transport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs the event loop for `seconds` and prints the CPU time used meanwhile.
int measure(double seconds)
{
    const double cpu0 = processCpuSeconds();
    bench::idle(int(seconds * 1000));
    std::printf("cpu %.6f\n", processCpuSeconds() - cpu0);
    std::fflush(stdout);
    return 0;
}

int child(int argc, char** argv, const QByteArray& what, double seconds)
{
    QApplication app(argc, argv);
    if (what == "empty") {
        QWidget empty;
        empty.resize(FrmMain::ClientWidth, FrmMain::ClientHeight);
        QLabel label(&empty);
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &label,
                         [&] { label.setText(QTime::currentTime().toString()); });
        tick.start(1000);
        empty.show();
        bench::idle(1000);
        return measure(seconds);
    }
    // As the program's main() does, with no settings file (the Lyrics window closed).
    FrmMain frm;
    frm.Load();
    frm.show();
    TrackWords words(*frm.MMC);
    LyricsWindow lyrics(frm, words);
    SingerMemory singer(*frm.MMC, nullptr);
    MediaControls mediaControls(frm, QDBusConnection::sessionBus());
    mediaControls.setWords(&words);
    mediaControls.addKeys(&frm);
    mediaControls.addKeys(&lyrics);
    if (!frm.MMC->waitUntilReady(120000))
        return 1;
    bench::idle(1000);
    // The track's folder stays for the measurement: the folder list shows it after the Stop.
    // Were it removed, the list would move up to the system's temporary folder and follow
    // other programs' files coming and going there.
    TempTree tree;
    if (what == "stopped") {
        MidiWriter w(0, 96);
        w.track().program(0, 0, 0).noteOn(0, 0, 60, 100).noteOff(96 * 8, 0, 60).endOfTrack();
        if (!tree.file("album/one.mid", w.bytes()))
            return 1;
        frm.dirList->setPath(tree.path());
        frm.Cmd_Click(Transport::Start);
        bench::idle(2000);
        if (frm.MMC->outputName() != QLatin1String("PulseAudio")) {
            std::fprintf(stderr, "bench_idle: played through %s, not PulseAudio\n",
                         qPrintable(frm.MMC->outputName()));
            return 1;
        }
        frm.Cmd_Click(Transport::Stop);
        bench::idle(Mmc::OutputGraceMs + 1000);
        if (frm.dirList->Path() != tree.path("album")) {
            std::fprintf(stderr, "bench_idle: the folder list shows %s, not the track's folder\n",
                         frm.dirList->Path().constData());
            return 1;
        }
    }
    return measure(seconds);
}

// One child's CPU seconds; -1 when it failed.
double run(const PrivatePulseServer& pulse, const QString& cacheHome, const char* what,
           double seconds)
{
    QProcess p;
    QProcessEnvironment env = pulse.clientEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The loudness figures of a cache of their own: the track played is measured in every run
    // (the measuring ends within the grace), and the user's cache is left alone.
    env.insert("XDG_CACHE_HOME", cacheHome);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {"--child", QString::fromLatin1(what), QString::number(seconds)});
    if (!p.waitForFinished(int(seconds * 1000) + 180000) || p.exitCode() != 0)
        return -1;
    const QByteArray out = p.readAllStandardOutput().trimmed();
    return out.startsWith("cpu ") ? out.mid(4).toDouble() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return child(argc, argv, argv[2], std::atof(argv[3]));
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (SoundFontFiles::findDefault().isEmpty()) {
        std::fprintf(stderr, "bench_idle: no General MIDI SoundFont installed\n");
        return 1;
    }
    QTemporaryDir dir;
    PrivatePulseServer pulse;
    QString why;
    if (!pulse.start(dir.path(), &why)) {
        std::fprintf(stderr, "bench_idle: %s\n", qPrintable(why));
        return 1;
    }

    std::vector<double> empty, before, after;
    for (int r = 0; r < rounds; ++r) {
        // A fresh cache for each child.
        const auto cache = [&](int child) {
            return dir.filePath(QStringLiteral("cache-%1-%2").arg(r).arg(child));
        };
        empty.push_back(run(pulse, cache(0), "empty", seconds));
        before.push_back(run(pulse, cache(1), "before", seconds));
        after.push_back(run(pulse, cache(2), "stopped", seconds));
    }
    for (const auto* v : {&empty, &before, &after})
        if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
            std::fprintf(stderr, "bench_idle: a run failed\n");
            return 1;
        }

    bench::Table table(bench::format("Idle: CPU in %.0f s while stopped", seconds));
    const double baseline = bench::median(empty) * 1e3;
    table.ratio("before any Start", bench::median(before) * 1e3, baseline, "ms", 1.5, "%.1f");
    table.ratio("after a Stop (its grace gone by)", bench::median(after) * 1e3, baseline, "ms", 1.5,
                "%.1f");
    table.note(bench::format(
        "Medians of %d rounds, offscreen, with a private PulseAudio server as the sound server. "
        "Baseline: an empty Qt window with a label set every second, in the same run.",
        rounds));
    table.print();
    return 0;
}
