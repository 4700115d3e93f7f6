// The gap between one track and the next, heard through a real audio server: a private
// PulseAudio with a null sink, recorded from its monitor while the device plays a row of
// tracks the way the jukebox does (on the first report that finds the device not playing:
// Close, Open the next, Play from 0).
//
//   bench_gap [tracks, default 12]
//
// Each track is one piano note that sounds from its first tick to its very end (500 ms).
// Printed, to the millisecond: from the end of each track to the first sound of the next, and
// the silence between them.

#include "midiwriter.h"
#include "mmc.h"
#include "pulseserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr float Threshold = 1e-3f; // -60 dBFS
constexpr int TrackMs = 500;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int tracks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
    QTemporaryDir dir;
    PrivatePulseServer pulse;
    QString why;
    if (!pulse.start(dir.path(), &why)) {
        std::fprintf(stderr, "bench_gap: %s\n", qPrintable(why));
        return 1;
    }

    // 120 beats a minute, division 96: 96 ticks are the 500 ms of a track.
    std::vector<QByteArray> paths;
    for (int i = 0; i < 2; ++i) {
        MidiWriter w(0, 96);
        const uint8_t key = uint8_t(i ? 67 : 60);
        w.track().program(0, 0, 0).noteOn(0, 0, key, 127).noteOff(96, 0, key).endOfTrack(0);
        paths.push_back(QFile::encodeName(dir.filePath(QStringLiteral("%1.mid").arg(i))));
        if (!w.save(paths.back()))
            return 1;
    }

    qputenv("PULSE_SERVER", pulse.address().toLocal8Bit());
    Mmc mmc;
    if (!mmc.waitUntilReady(60000) || !mmc.hasSoundFont() ||
        mmc.outputName() != QLatin1String("PulseAudio")) {
        std::fprintf(stderr, "bench_gap: the device did not open PulseAudio (%s)\n",
                     qPrintable(mmc.outputName()));
        return 1;
    }
    if (!pulse.startRecording())
        return 1;

    QEventLoop loop;
    int played = 0;
    auto next = [&] {
        mmc.setCommand("Close");
        mmc.setFileName(paths[size_t(played % 2)]);
        mmc.setCommand("Open");
        mmc.setFrom(0);
        mmc.setCommand("Play");
        ++played;
    };
    QObject::connect(&mmc, &Mmc::StatusReport, &loop, [&] {
        if (mmc.Mode() == Mmc::ModePlaying || played == 0)
            return;
        if (played < tracks)
            next();
        else if (played == tracks) {
            ++played;
            QTimer::singleShot(500, &loop, &QEventLoop::quit);
        }
    });
    // Let the recorder settle, then start.
    QTimer::singleShot(300, &loop, next);
    loop.exec();
    mmc.setCommand("Close");

    if (qEnvironmentVariableIsSet("BENCH_GAP_RAW")) {
        QFile raw(qEnvironmentVariable("BENCH_GAP_RAW"));
        if (raw.open(QIODevice::WriteOnly))
            raw.write(pulse.recorded());
    }
    // Peaks in windows of 1 ms. A track begins where the level jumps to four times what it
    // was 6 to 10 ms before, no sooner than 480 ms after the track before began: the strike
    // of a piano key, not the server dropping a few milliseconds inside a track under load.
    const int window = PrivatePulseServer::Rate / 1000;
    const qsizetype windows = pulse.sampleCount() / 2 / window;
    std::vector<float> peak(size_t(windows), 0.0f);
    for (qsizetype w = 0; w < windows; ++w)
        for (int i = 0; i < 2 * window; ++i)
            peak[size_t(w)] =
                std::max(peak[size_t(w)], std::fabs(pulse.samples()[w * window * 2 + i]));
    std::vector<qsizetype> onsets;
    std::vector<double> silence;
    qsizetype from = 10;
    for (int k = 0; k < tracks; ++k) {
        qsizetype onset = -1;
        for (qsizetype w = from; w < windows && onset < 0; ++w) {
            const float before = *std::max_element(peak.begin() + w - 10, peak.begin() + w - 5);
            if (peak[size_t(w)] > 0.01f && peak[size_t(w)] > 4 * before)
                onset = w;
        }
        if (onset < 0)
            break;
        // Back to the first window of the rise that carries sound at all.
        while (peak[size_t(onset - 1)] > Threshold && peak[size_t(onset - 1)] < peak[size_t(onset)])
            --onset;
        qsizetype quiet = 0;
        while (onset - quiet - 1 >= 0 && peak[size_t(onset - quiet - 1)] < Threshold)
            ++quiet;
        onsets.push_back(onset);
        silence.push_back(double(quiet));
        from = onset + 480;
    }
    if (int(onsets.size()) != tracks) {
        std::fprintf(stderr, "bench_gap: found %zu tracks in the recording for %d played\n",
                     onsets.size(), tracks);
        return 1;
    }
    std::vector<double> endToSound;
    for (int i = 1; i < tracks; ++i)
        endToSound.push_back(double(onsets[size_t(i)] - onsets[size_t(i - 1)] - TrackMs));
    silence.erase(silence.begin()); // before the first track: the wait before it started
    std::printf("%d tracks through PulseAudio (null sink), report interval %d ms\n", tracks,
                Mmc::ReportIntervalMs);
    std::printf("end of a track to the first sound of the next: min %.1f, median %.1f, max "
                "%.1f ms\n",
                *std::min_element(endToSound.begin(), endToSound.end()), median(endToSound),
                *std::max_element(endToSound.begin(), endToSound.end()));
    std::printf("silence between them (below -60 dBFS): min %.1f, median %.1f, max %.1f ms\n",
                *std::min_element(silence.begin(), silence.end()), median(silence),
                *std::max_element(silence.begin(), silence.end()));
    return 0;
}
