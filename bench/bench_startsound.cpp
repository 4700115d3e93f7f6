// Start to the first sound: from "Start" through the real window, the audio output's opening
// included, to the first sound played into a private PulseAudio server's null sink, and then
// into a private PipeWire daemon's, with the default SoundFont loaded.
//
//   bench_startsound [runs, default 10]
//
// The sink's monitor is recorded all along: the time is the number of samples from the one
// that the sink played at the click to the first one above -60 dBFS after it. The null sink
// mixes up to one block (about 10 ms) ahead of its clock, so a figure may come out that much
// early; a sound card adds its own latency after it. Each run starts with
// the output closed (the grace after the Stop before it gone by). The baseline, in the same run, is
// a Start soon after a Stop, within the grace, with the output still open: what the opening adds is
// the difference.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pipewireserver.h"
#include "pulseserver.h"
#include "soundfontfiles.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr float Threshold = 1e-3f; // -60 dBFS

// Clicks Start and returns the ms to the first sound recorded after it; NaN if none came. The
// recording's clock is placed from its reads, so a sound at the click may come out a little below
// 0.
template <class Server> double startToSound(FrmMain& frm, const Server& pulse)
{
    const qsizetype from = pulse.sampleCount();
    const auto t0 = std::chrono::steady_clock::now();
    frm.Cmd_Click(Transport::Start);
    for (int waited = 0; waited < 3000; waited += 5) {
        bench::idle(5);
        const qsizetype count = pulse.sampleCount() - from;
        const int64_t at = bench::firstSound(pulse.samples() + from, size_t(count), Threshold);
        const qsizetype click = pulse.sampleAt(t0);
        if (at >= 0 && click >= 0)
            return double(from + qsizetype(at) * 2 - click) * 1000.0 / (2 * Server::Rate);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (SoundFontFiles::findDefault().isEmpty()) {
        std::fprintf(stderr, "bench_startsound: no General MIDI SoundFont installed\n");
        return 1;
    }
    QTemporaryDir dir;
    PrivatePulseServer pulse;
    PrivatePipeWireServer pipewire;
    QString why;
    if (!pulse.start(dir.filePath("pulse"), &why) ||
        !pipewire.start(dir.filePath("pipewire"), &why)) {
        std::fprintf(stderr, "bench_startsound: %s\n", qPrintable(why));
        return 1;
    }
    qputenv("PULSE_SERVER", pulse.address().toLocal8Bit());
    TempTree tree;
    MidiWriter w(0, 96);
    w.track().program(0, 0, 0).noteOn(0, 0, 60, 127).noteOff(96, 0, 60).endOfTrack(96);
    if (!tree.file("album/one.mid", w.bytes()))
        return 1;

    FrmMain frm;
    frm.Load();
    frm.show();
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont()) {
        std::fprintf(stderr, "bench_startsound: no SoundFont\n");
        return 1;
    }
    // The output is chosen as it opens: PipeWire where PIPEWIRE_REMOTE names a daemon.
    const auto measure = [&](auto& server, const QByteArray& remote, const char* expected) {
        qputenv("PIPEWIRE_REMOTE", remote);
        if (!server.startRecording()) {
            std::fprintf(stderr, "bench_startsound: the recorder did not start\n");
            return false;
        }
        // The recorder takes a while to bring its first samples.
        for (int waited = 0; server.sampleCount() == 0 && waited < 10000; waited += 10)
            bench::idle(10);
        bench::idle(500);
        std::vector<double> cold, warm;
        for (int r = 0; r < runs; ++r) {
            frm.dirList->setPath(tree.path());
            cold.push_back(startToSound(frm, server));
            const QString output = frm.MMC->outputName();
            frm.Cmd_Click(Transport::Stop);
            bench::idle(300);
            frm.dirList->setPath(tree.path());
            warm.push_back(startToSound(frm, server));
            frm.Cmd_Click(Transport::Stop);
            bench::idle(Mmc::OutputGraceMs + 700);
            if (output != QLatin1String(expected) || !frm.MMC->outputName().isEmpty() ||
                std::isnan(cold.back()) || std::isnan(warm.back())) {
                std::fprintf(stderr,
                             "bench_startsound: no sound through %s (%s, then %s; %.0f, "
                             "%.0f ms)\n",
                             expected, qPrintable(output), qPrintable(frm.MMC->outputName()),
                             cold.back(), warm.back());
                return false;
            }
        }
        server.stopRecording();
        bench::Table table(std::string("Start to the first sound, heard through ") + expected);
        table.limit("Start, output closed before (opened by Start)", bench::median(cold),
                    bench::median(warm), "ms", 150.0, "%.0f");
        table.info("  the same, min and max",
                   bench::format("min %.0f, max %.0f", *std::min_element(cold.begin(), cold.end()),
                                 *std::max_element(cold.begin(), cold.end())),
                   bench::format("min %.0f, max %.0f", *std::min_element(warm.begin(), warm.end()),
                                 *std::max_element(warm.begin(), warm.end())));
        table.note(bench::format(
            "Medians of %d runs, default SoundFont loaded, a folder of one track. Baseline: Start "
            "within %d ms of a Stop, the output still open. Both include the scan, the file's "
            "reading and the output's buffer.",
            runs, Mmc::OutputGraceMs));
        table.print();
        return true;
    };
    if (!measure(pulse, QFile::encodeName(dir.filePath("no-pipewire")), "PulseAudio") ||
        !measure(pipewire, QFile::encodeName(pipewire.socket()), "PipeWire"))
        return 1;
    return 0;
}
