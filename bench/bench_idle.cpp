// Idle cost: the CPU that the program uses in 10 s while the jukebox is stopped, before any
// "Start" and after a "Stop", against an empty Qt window whose one label changes every second.
//
//   bench_idle [seconds, default 10] [rounds, default 3]
//   bench_idle --memory   only the memory rows
//
// Each figure comes from a process of its own (this benchmark started again with "--child"),
// offscreen, with a private PulseAudio server as the desktop's sound server, so that the
// program opens a real stream when it plays. The child sets itself up, lets the start-up settle
// (the SoundFont loaded; after a Stop, the output's grace gone by), then measures its own CPU
// time (all threads) over the period and prints it. Rounds alternate, and the median counts.
//
// Memory at rest, in two more children: resident memory before any Start, its highest reading
// while the jukebox plays for 10 s (the dense 60 s file; or a folder of short tracks of varied
// programs, one after another), and 2 s and 10 s after Stop; with the split of each reading
// (anonymous and file-backed pages, malloc's heap in use and free). The goal is the level after
// Stop within a few MiB of the one before Start.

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
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <map>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The times the process's threads have gone to sleep or been taken off the CPU, by thread.
std::map<QByteArray, long> switchesByThread()
{
    std::map<QByteArray, long> switches;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        long n = 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") ||
                line.startsWith("nonvoluntary_ctxt_switches:"))
                n += line.mid(line.indexOf(':') + 1).trimmed().toLong();
        switches[tid.toLatin1()] = n;
    }
    return switches;
}

// Runs the event loop for `seconds` and prints the CPU time used meanwhile, and the wakeups:
// the context switches of every thread.
int measure(double seconds)
{
    const std::map<QByteArray, long> switches0 = switchesByThread();
    const double cpu0 = processCpuSeconds();
    bench::idle(int(seconds * 1000));
    const double cpu = processCpuSeconds() - cpu0;
    long wakeups = 0;
    for (const auto& [tid, n] : switchesByThread()) {
        const auto before = switches0.find(tid);
        wakeups += n - (before == switches0.end() ? 0 : before->second);
    }
    std::printf("cpu %.6f %ld\n", cpu, wakeups);
    std::fflush(stdout);
    return 0;
}

// The readings of a memory child, printed on one line.
constexpr int MemoryReadings = 4; // before Start, in play, 2 s and 10 s after Stop
constexpr int MemoryPlayMs = 10000;

void printMemory(const bench::Memory (&m)[MemoryReadings])
{
    std::printf("mem");
    for (const bench::Memory& r : m)
        std::printf(" %.2f %.2f %.2f %.2f %.2f", r.residentMib, r.anonMib, r.fileMib, r.heapUsedMib,
                    r.heapFreeMib);
    std::printf("\n");
    std::fflush(stdout);
}

// Plays the folder of `tree` from Start for MemoryPlayMs, reading memory as it goes.
int memoryChild(FrmMain& frm, TempTree& tree, const QByteArray& what)
{
    if (what == "memory-dense") {
        if (!tree.file("album/dense.mid", bench::denseSong(60)))
            return 1;
    } else {
        for (int n = 0; n < 24; ++n)
            if (!tree.file("album/track" + QByteArray::number(n) + ".mid", bench::variedTrack(n)))
                return 1;
    }
    bench::Memory m[MemoryReadings];
    m[0] = bench::memoryNow();
    frm.dirList->setPath(tree.path());
    frm.Cmd_Click(Transport::Start);
    for (int t = 0; t < MemoryPlayMs; t += 100) {
        bench::idle(100);
        const bench::Memory now = bench::memoryNow();
        if (now.residentMib > m[1].residentMib)
            m[1] = now;
    }
    if (frm.MMC->outputName() != QLatin1String("PulseAudio")) {
        std::fprintf(stderr, "bench_idle: played through %s, not PulseAudio\n",
                     qPrintable(frm.MMC->outputName()));
        return 1;
    }
    frm.Cmd_Click(Transport::Stop);
    bench::idle(2000);
    m[2] = bench::memoryNow();
    bench::idle(8000);
    m[3] = bench::memoryNow();
    printMemory(m);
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
    if (what.startsWith("memory"))
        return memoryChild(frm, tree, what);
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

// One child's standard output; empty when it failed.
QByteArray runChild(const PrivatePulseServer& pulse, const QString& cacheHome, const char* what,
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
        return {};
    return p.readAllStandardOutput().trimmed();
}

// One child's CPU seconds and wakeups; -1 when it failed.
struct Idle
{
    double cpu = -1;
    double wakeups = -1;
};
Idle run(const PrivatePulseServer& pulse, const QString& cacheHome, const char* what,
         double seconds)
{
    const QList<QByteArray> out = runChild(pulse, cacheHome, what, seconds).split(' ');
    if (out.size() != 3 || out[0] != "cpu")
        return {};
    return {out[1].toDouble(), out[2].toDouble()};
}

// The memory rows of one child's run; false when it failed.
bool memoryRows(bench::Table& table, const PrivatePulseServer& pulse, const QString& cacheHome,
                const char* what, const char* song)
{
    const QList<QByteArray> out = runChild(pulse, cacheHome, what, 0).split(' ');
    if (out.size() != 1 + 5 * MemoryReadings || out[0] != "mem")
        return false;
    bench::Memory m[MemoryReadings];
    for (int i = 0; i < MemoryReadings; ++i)
        m[i] = {out[1 + 5 * i].toDouble(), out[2 + 5 * i].toDouble(), out[3 + 5 * i].toDouble(),
                out[4 + 5 * i].toDouble(), out[5 + 5 * i].toDouble()};
    const char* names[MemoryReadings] = {"before any Start", "in play (highest)", "2 s after Stop",
                                         "10 s after Stop"};
    table.info(bench::format("%s: before any Start", song),
               bench::format("%.1f MiB", m[0].residentMib), "-");
    table.info(bench::format("%s: in play (highest)", song),
               bench::format("%.1f MiB", m[1].residentMib), "-");
    // Within a few MiB: what the loudness figures, the words and the freed track leave behind.
    for (int i = 2; i < MemoryReadings; ++i)
        table.difference(bench::format("%s: %s, against before any Start", song, names[i]),
                         m[i].residentMib, m[0].residentMib, "MiB", 3.0);
    for (int i = 0; i < MemoryReadings; ++i)
        table.note(bench::format("%s, %s: %.1f MiB resident (%.1f anonymous, %.1f file-backed); "
                                 "heap %.1f MiB in use, %.1f MiB free.",
                                 song, names[i], m[i].residentMib, m[i].anonMib, m[i].fileMib,
                                 m[i].heapUsedMib, m[i].heapFreeMib));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return child(argc, argv, argv[2], std::atof(argv[3]));
    QCoreApplication app(argc, argv);
    const bool memoryOnly = argc > 1 && QByteArray(argv[1]) == "--memory";
    const double seconds = argc > 1 && !memoryOnly ? std::max(1.0, std::atof(argv[1])) : 10.0;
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

    bench::Table memory("Memory at rest: resident memory after a Stop against before any Start");
    if (!memoryRows(memory, pulse, dir.filePath("cache-dense"), "memory-dense",
                    "dense 60 s file") ||
        !memoryRows(memory, pulse, dir.filePath("cache-varied"), "memory-varied",
                    "24 short tracks of varied programs")) {
        std::fprintf(stderr, "bench_idle: a memory run failed\n");
        return 1;
    }
    memory.note(bench::format(
        "Each in a process of its own, offscreen, playing for %d s through a private PulseAudio "
        "server with a fresh loudness cache; the goal is 3 MiB over the level before Start.",
        MemoryPlayMs / 1000));
    memory.print();
    if (memoryOnly)
        return 0;

    std::vector<double> empty, before, after;
    std::vector<double> emptyWakeups, beforeWakeups, afterWakeups;
    for (int r = 0; r < rounds; ++r) {
        // A fresh cache for each child.
        const auto cache = [&](int child) {
            return dir.filePath(QStringLiteral("cache-%1-%2").arg(r).arg(child));
        };
        const Idle e = run(pulse, cache(0), "empty", seconds);
        const Idle b = run(pulse, cache(1), "before", seconds);
        const Idle a = run(pulse, cache(2), "stopped", seconds);
        for (const auto& [v, figure] : {std::pair{&empty, e.cpu},
                                        {&before, b.cpu},
                                        {&after, a.cpu},
                                        {&emptyWakeups, e.wakeups},
                                        {&beforeWakeups, b.wakeups},
                                        {&afterWakeups, a.wakeups}})
            v->push_back(figure);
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
    // For reference: what wakes the threads, which the CPU time alone may hide.
    const double wakeBaseline = bench::median(emptyWakeups);
    for (const auto& [what, v] : {std::pair{"wakeups before any Start", &beforeWakeups},
                                  {"wakeups after a Stop", &afterWakeups}})
        table.info(what, bench::format("%.0f", bench::median(*v)),
                   bench::format("%.0f", wakeBaseline),
                   bench::format("%.2f", bench::median(*v) / std::max(1.0, wakeBaseline)));
    table.note(bench::format(
        "Medians of %d rounds, offscreen, with a private PulseAudio server as the sound server. "
        "Baseline: an empty Qt window with a label set every second, in the same run.",
        rounds));
    table.print();
    return 0;
}
