// Peak resident memory of the program playing a track with the default SoundFont, against
// FluidSynth's command-line player playing the same file with the same SoundFont.
//
//   bench_memory
//
// Both play the dense 60-second file (16 channels) through the same private PulseAudio server,
// in real time, each in a process of its own: the program as this benchmark run again with
// "--play", which builds the real window offscreen with the device's default output, scans a
// folder that holds the file and presses "Start"; the baseline as fluidsynth -ni -a pulseaudio
// with the same rate, period size and periods. Each process's peak (VmHWM in
// /proc/<pid>/status, which never goes down) is read every 20 ms until it ends.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "pulseserver.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int Seconds = 60;

// The program: plays the one track of `folder`'s subfolder and prints its own peak.
int play(const QByteArray& folder)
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
    QTimer::singleShot(frm.MMC->Length() + 300, &frm, [&frm, &output] {
        output = frm.MMC->outputName();
        frm.Cmd_Click(Transport::Stop);
        QCoreApplication::quit();
    });
    QApplication::exec();
    std::printf("%ld %s\n", bench::peakResidentKb(::getpid()), qPrintable(output));
    return 0;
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

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--play") {
        QApplication app(argc, argv);
        return play(argv[2]);
    }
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

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const long ours = peakOf(program, QCoreApplication::applicationFilePath(),
                             {"--play", QFile::decodeName(tree.path("music"))}, 120);
    const QStringList report = QString::fromLocal8Bit(program.readAllStandardOutput())
                                   .trimmed()
                                   .split(' ', Qt::SkipEmptyParts);

    QProcess fluidsynth;
    fluidsynth.setProcessEnvironment(env);
    fluidsynth.setStandardOutputFile(QProcess::nullDevice()); // its errors are kept, for below
    const long theirs =
        peakOf(fluidsynth, "fluidsynth",
               {"-ni", "-q", "-a", "pulseaudio", "-r", QString::number(Synth::SampleRate), "-z",
                QString::number(Synth::PeriodFrames), "-c", "2", QFile::decodeName(soundFont),
                QFile::decodeName(tree.path("music/album/dense.mid"))},
               Seconds + 2);
    if (ours < 0 || theirs < 0 || report.size() < 2) {
        std::fprintf(stderr, "bench_memory: a player did not play to its end (%ld, %ld kB) %s\n",
                     ours, theirs, fluidsynth.readAllStandardError().constData());
        return 1;
    }

    bench::Table table("Memory: peak resident memory while playing a track");
    table.ratio("the program: window offscreen, Start, one track", ours / 1024.0, theirs / 1024.0,
                "MiB", 0.5, "%.1f");
    table.info("  its own reading at the end (VmHWM)",
               bench::format("%.1f MiB", report[0].toLong() / 1024.0), "-");
    table.note(bench::format("A dense %d s file through a private PulseAudio server (the "
                             "program played through %s); %s. Baseline: fluidsynth -ni -a "
                             "pulseaudio, same rate, period size and periods, stopped 2 s after "
                             "the music (it renders near silence for some 15 s more).",
                             Seconds, qPrintable(report.mid(1).join(' ')), soundFont.constData()));
    table.print();
    return 0;
}
