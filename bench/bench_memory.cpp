// Peak resident memory of the program playing a track with the default SoundFont, against
// FluidSynth's command-line player playing the same file with the same SoundFont.
//
//   bench_memory          every row
//   bench_memory dense    only the dense file's
//
// Each plays the dense 60-second file (16 channels), and a file that selects every one of the
// 128 programs in turn, through the same private PulseAudio server, in real time, each in a
// process of its own: the program as this benchmark run again with "--play", which builds the
// real window offscreen with the device's default output, scans a folder that holds the file
// and presses "Start"; the baselines as fluidsynth -ni -a pulseaudio with the same rate, period
// size and periods, at its defaults and with its per-preset loading
// (-o synth.dynamic-sample-loading=1). Each process's peak (VmHWM in /proc/<pid>/status, which
// never goes down) is read every 20 ms until it ends. The program's loudness cache is a folder
// of the benchmark's own, so that each row is known to be cold (a fresh cache: the song's
// loudness is measured as it plays) or warm (the song played once before in that cache); the
// dense file is played both ways, the rest warm. Then what reading the next track ahead adds:
// the program playing for a few seconds from a folder of two large files, the second drawn and
// read ahead as the first starts, against a folder of one of them. First, in this process, the
// sample bytes the dense file's instruments take at the song's key and with the keys beside it
// that the singer's key control can reach.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "loudnesscache.h"
#include "midiwriter.h"
#include "pulseserver.h"
#include "smf.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Seconds = 60;

// One channel that selects each of the 128 programs in turn, for a note of 0.4 s each, over
// some 58 s, beside a drum beat.
QByteArray allProgramsSong()
{
    MidiWriter w(0, 480);
    w.track().tempo(0, 500000);
    for (int p = 0; p < 128; ++p) {
        w.program(0, 0, uint8_t(p)).noteOn(0, 0, 60, 100).noteOn(0, 9, 36, 100);
        w.noteOff(384, 0, 60).noteOff(0, 9, 36);
        w.control(48, 0, 7, 100);
    }
    w.endOfTrack(480);
    return w.bytes();
}

// The program: plays the tracks of `folder`'s subfolder, the first to its end or for `ms`, and
// prints its own peak.
int play(const QByteArray& folder, int ms)
{
    FrmMain frm;
    frm.Load();
    frm.show();
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont()) {
        std::fprintf(stderr, "bench_memory: the device has no SoundFont\n");
        return 1;
    }
    frm.dirList->setPath(folder);
    frm.Cmd_Click(Transport::Start);
    if (frm.MMC->Mode() != Mmc::ModePlaying)
        return 1;
    QString output; // opened by Start, off the window's thread
    QTimer::singleShot(ms > 0 ? ms : frm.MMC->Length() + 300, &frm, [&frm, &output] {
        output = frm.MMC->outputName();
        frm.Cmd_Click(Transport::Stop);
        QCoreApplication::quit();
    });
    QApplication::exec();
    std::printf("%ld %s\n", bench::peakResidentKb(::getpid()), qPrintable(output));
    return 0;
}

// The program as for play(), until the loudness of the tracks it has been given is in its
// cache (a large track is read, and so asked for, after Start has returned).
int warm(const QByteArray& folder)
{
    FrmMain frm;
    frm.Load();
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont())
        return 1;
    frm.dirList->setPath(folder);
    frm.Cmd_Click(Transport::Start);
    const QString cache = LoudnessCache::defaultPath();
    const double t0 = bench::wallSeconds();
    while (QFileInfo(cache).size() <= 0 && bench::wallSeconds() - t0 < 120) {
        QCoreApplication::processEvents();
        frm.MMC->waitForLoudness(20);
        QThread::msleep(20);
    }
    frm.Cmd_Click(Transport::Stop);
    return QFileInfo(cache).size() > 0 ? 0 : 1;
}

// Runs the command to its end, or for `limitSeconds` and then stops it (by its process id);
// its peak resident memory in kB, or -1 when it failed.
long peakOf(QProcess& process, const QString& program, const QStringList& arguments,
            double limitSeconds)
{
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    const double t0 = bench::wallSeconds();
    const long pid = long(process.processId());
    long peak = -1;
    bool stopped = false;
    while (!process.waitForFinished(20)) {
        peak = std::max(peak, bench::peakResidentKb(pid));
        if (!stopped && bench::wallSeconds() - t0 > limitSeconds) {
            process.terminate();
            stopped = true;
        }
    }
    if (stopped)
        return peak;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? peak : -1;
}

// The sample bytes a synth of its own reads to pin the instruments of `song` for the keys up to
// `around` semitones either side of the song's own; -1 when it could not.
double pinnedMiB(const QByteArray& soundFont, const QByteArray& song, int around)
{
    const std::optional<smf::Song> parsed = smf::parse(
        std::span(reinterpret_cast<const uint8_t*>(song.constData()), size_t(song.size())));
    Synth synth;
    QString why;
    if (!parsed || !synth.loadSoundFont(soundFont, &why))
        return -1;
    const uint64_t before = SoundFontFiles::sampleBytesRead();
    if (!synth.pinPresets(synth.reach().of(*parsed, PresetReach::keys(0, around)), {}).allPinned)
        return -1;
    return double(SoundFontFiles::sampleBytesRead() - before) / 1048576.0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--play") {
        QApplication app(argc, argv);
        return play(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
    }
    if (argc >= 3 && QByteArray(argv[1]) == "--warm") {
        QApplication app(argc, argv);
        return warm(argv[2]);
    }
    const bool denseOnly = argc >= 2 && QByteArray(argv[1]) == "dense";
    QCoreApplication app(argc, argv);
    const QByteArray soundFont = SoundFontFiles::findDefault();
    if (soundFont.isEmpty()) {
        std::fprintf(stderr, "bench_memory: no General MIDI SoundFont installed\n");
        return 1;
    }
    TempTree tree;
    if (!tree.file("music/album/dense.mid", bench::denseSong(Seconds)))
        return 1;
    PrivatePulseServer pulse;
    QString why;
    if (!pulse.start(QFile::decodeName(tree.path("pulse")), &why)) {
        std::fprintf(stderr, "bench_memory: %s\n", qPrintable(why));
        return 1;
    }
    QProcessEnvironment env = pulse.clientEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");

    // Each cache folder is the program's $XDG_CACHE_HOME; the loudness file lies below it.
    const auto cacheFor = [&](const QByteArray& name) {
        QProcessEnvironment e = env;
        e.insert("XDG_CACHE_HOME", QFile::decodeName(tree.path("cache/" + name)));
        return e;
    };
    const auto cached = [&](const QByteArray& name) {
        return QFileInfo(QFile::decodeName(tree.path("cache/" + name + "/quavorin/loudness")))
                   .size() > 0;
    };
    const auto warmUp = [&](const QByteArray& name, const QByteArray& folder) {
        QProcess program;
        program.setProcessEnvironment(cacheFor(name));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QCoreApplication::applicationFilePath(),
                      {"--warm", QFile::decodeName(tree.path(folder))});
        return program.waitForFinished(180000) && program.exitStatus() == QProcess::NormalExit &&
               program.exitCode() == 0 && cached(name);
    };

    const std::pair<const char*, QByteArray> files[] = {
        {"dense", bench::denseSong(Seconds)},
        {"programs", allProgramsSong()},
    };
    bench::Table table("Memory: peak resident memory while playing a track");
    const double atKey = pinnedMiB(soundFont, bench::denseSong(Seconds), 0);
    for (const int around : {1, 2, 12}) {
        const double reach = pinnedMiB(soundFont, bench::denseSong(Seconds), around);
        table.info(bench::format("samples pinned for the dense file, keys within %d semitones of "
                                 "its own against its own key alone",
                                 around),
                   bench::format("%.1f MiB", reach), bench::format("%.1f MiB", atKey),
                   bench::format("+%.1f MiB", reach - atKey));
    }
    QString output;
    for (const auto& [name, song] : files) {
        if (denseOnly && std::string(name) != "dense")
            break;
        const QByteArray folder = "music/" + QByteArray(name);
        const QByteArray file = folder + "/album/track.mid";
        if (!tree.file(file, song))
            return 1;
        // FluidSynth's player at its defaults, then reading samples per preset.
        long theirs[2] = {-1, -1};
        for (int dynamic = 0; dynamic < 2; ++dynamic) {
            QProcess fluidsynth;
            fluidsynth.setProcessEnvironment(env);
            fluidsynth.setStandardOutputFile(QProcess::nullDevice()); // errors kept, below
            QStringList arguments = {"-ni", "-q",
                                     "-a",  "pulseaudio",
                                     "-r",  QString::number(Synth::SampleRate),
                                     "-z",  QString::number(Synth::PeriodFrames),
                                     "-c",  "2"};
            if (dynamic)
                arguments << "-o"
                          << "synth.dynamic-sample-loading=1";
            arguments << QFile::decodeName(soundFont) << QFile::decodeName(tree.path(file));
            theirs[dynamic] = peakOf(fluidsynth, "fluidsynth", arguments, Seconds + 2);
            if (theirs[dynamic] < 0)
                std::fprintf(stderr, "bench_memory: %s\n",
                             fluidsynth.readAllStandardError().constData());
        }
        const double full = theirs[0] / 1024.0, perPreset = theirs[1] / 1024.0;
        // The dense file first in a fresh cache, then again in the cache its play has filled;
        // the programs' file in a cache filled by a play of its own first.
        const bool dense = std::string(name) == "dense";
        const QByteArray cache = name;
        if (!dense && !warmUp(cache, folder)) {
            std::fprintf(stderr, "bench_memory: the loudness of %s was not measured\n", name);
            return 1;
        }
        for (const bool warmCache :
             dense ? std::vector<bool>{false, true} : std::vector<bool>{true}) {
            if (warmCache != cached(cache)) {
                std::fprintf(stderr, "bench_memory: the cache for %s is not %s\n", name,
                             warmCache ? "filled" : "empty");
                return 1;
            }
            QProcess program;
            program.setProcessEnvironment(cacheFor(cache));
            program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const long ours = peakOf(program, QCoreApplication::applicationFilePath(),
                                     {"--play", QFile::decodeName(tree.path(folder))}, 120);
            const QStringList report = QString::fromLocal8Bit(program.readAllStandardOutput())
                                           .trimmed()
                                           .split(' ', Qt::SkipEmptyParts);
            if (ours < 0 || theirs[0] < 0 || theirs[1] < 0 || report.size() < 2) {
                std::fprintf(
                    stderr,
                    "bench_memory: a player did not play %s to its end (%ld, %ld, %ld kB)\n", name,
                    ours, theirs[0], theirs[1]);
                return 1;
            }
            output = report.mid(1).join(' ');
            const double mine = ours / 1024.0;
            const std::string known =
                warmCache ? "its loudness known" : "its loudness measured as it plays";
            if (dense) {
                const std::string what =
                    bench::format("the dense %d s file, %s", Seconds, known.c_str());
                table.ratio(what + ": the program against fluidsynth at its defaults", mine, full,
                            "MiB", 0.5, "%.1f");
                table.ratio(what + ": against fluidsynth reading per preset", mine, perPreset,
                            "MiB", 1.0, "%.1f");
            } else {
                // Every program is pinned before the track plays; FluidSynth reads each as it is
                // selected and lets the one before go. The goal: no more than before.
                const std::string what = "every program in turn, 58 s, " + known;
                table.info(what + ": the program against fluidsynth at its defaults",
                           bench::format("%.1f MiB", mine), bench::format("%.1f MiB", full),
                           bench::format("%.2f", mine / full));
                table.info(what + ": against fluidsynth reading per preset",
                           bench::format("%.1f MiB", mine), bench::format("%.1f MiB", perPreset),
                           bench::format("%.2f", mine / perPreset));
            }
            table.info("  its own reading at the end (VmHWM)",
                       bench::format("%.1f MiB", report[0].toLong() / 1024.0), "-");
        }
    }
    // What the next track read ahead adds: the peak of the same seconds of play from a folder
    // of two large files and from a folder of one.
    constexpr int AheadMs = 6000;
    // Both files have the same bytes, so the one cache, filled first, knows the two.
    const auto peakPlaying = [&](const QByteArray& folder, const QByteArray& cache) {
        QProcess program;
        program.setProcessEnvironment(cacheFor(cache));
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        return peakOf(program, QCoreApplication::applicationFilePath(),
                      {"--play", QFile::decodeName(tree.path(folder)), QString::number(AheadMs)},
                      60) /
               1024.0;
    };
    for (const qsizetype size : {qsizetype(1) << 20, qsizetype(30) << 20}) {
        if (denseOnly)
            break;
        const QByteArray song = bench::denseSongOfSize(size);
        const QByteArray one = "ahead/one" + QByteArray::number(size);
        const QByteArray two = "ahead/two" + QByteArray::number(size);
        if (!tree.file(one + "/album/a.mid", song) || !tree.file(two + "/album/a.mid", song) ||
            !tree.file(two + "/album/b.mid", song))
            return 1;
        if (!warmUp(one, one)) {
            std::fprintf(stderr, "bench_memory: the loudness of the large file was not measured\n");
            return 1;
        }
        const double both = peakPlaying(two, one), alone = peakPlaying(one, one);
        if (both <= 0 || alone <= 0) {
            std::fprintf(stderr, "bench_memory: the program did not play the large files\n");
            return 1;
        }
        table.info(bench::format("two %.0f MB files in a row, %d s: against one alone",
                                 size / 1048576.0, AheadMs / 1000),
                   bench::format("%.1f MiB", both), bench::format("%.1f MiB", alone),
                   bench::format("%.2f", both / alone));
    }
    table.note(
        bench::format("Through a private PulseAudio server (the program played through "
                      "%s); %s. Window offscreen, Start, one track; the loudness cache a folder of "
                      "the benchmark's own. Baselines: fluidsynth "
                      "-ni -a pulseaudio, same rate, period size and periods, at its "
                      "defaults and with -o synth.dynamic-sample-loading=1, stopped 2 s "
                      "after the music (it renders near silence for some 15 s more).",
                      qPrintable(output), soundFont.constData()));
    table.print();
    return 0;
}
