// The gap between one track and the next: from the end of a track to the first sound of the
// one after it, with the device's real report interval.
//
//   bench_gap [tracks, default 12]
//
// Each track is one piano note that sounds from its first tick to its very end (500 ms); the
// folder holds two of them (C and G), which the play list takes in turn.
//
// 1. In rendered time, through the real window: FrmMain and "Start" with the device on the
//    manual clock, where reports follow rendered time; against FluidSynth's own player given
//    the same files in a row, rendering to memory in the same process.
// 2. Heard through a real audio server: a private PulseAudio with a null sink, recorded from
//    its monitor, while the device plays the row the way the jukebox does (on the first report
//    that finds it not playing: Close, Open the next, Play from 0); against FluidSynth's
//    command-line player playing the same files in a row through the same server. Then the
//    device the same way through a private PipeWire daemon (its own stream), against the same
//    baseline.
//
// Both measure from the onset of each track (a piano strike) to the onset of the next, less
// the track's 500 ms, to the millisecond; the median over the row counts.

#include "benchsupport.h"
#include "dirlistbox.h"
#include "frmmain.h"
#include "midiwriter.h"
#include "mmc.h"
#include "pipewireserver.h"
#include "pulseserver.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "temptree.h"
#include "transport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr float Threshold = 1e-3f; // -60 dBFS
constexpr int TrackMs = 500;
constexpr int Rate = Synth::SampleRate;

struct Row
{
    std::vector<double> endToSound; // ms, one for each pair of tracks
    std::vector<double> silence;    // ms below -60 dBFS before each track but the first
};

// Peaks in windows of 1 ms. The first track begins at the first window that carries sound;
// each next one, from 480 ms to a second after the one before began, at the first window whose
// level is four times the quietest of the 10 ms before it (the strike of a piano key after the
// track before was faded out), or else where it rises the most above it (a strike while the
// track before still sounds). Then back to the first window of that rise that carries sound.
bool findTracks(const float* samples, qsizetype count, int tracks, Row& row)
{
    const int window = Rate / 1000;
    const qsizetype windows = count / 2 / window;
    std::vector<float> peak(size_t(windows), 0.0f);
    for (qsizetype w = 0; w < windows; ++w)
        for (int i = 0; i < 2 * window; ++i)
            peak[size_t(w)] = std::max(peak[size_t(w)], std::fabs(samples[w * window * 2 + i]));
    std::vector<qsizetype> onsets;
    for (int k = 0; k < tracks; ++k) {
        qsizetype onset = -1;
        if (k == 0) {
            for (qsizetype w = 10; w < windows && onset < 0; ++w)
                if (peak[size_t(w)] > 0.01f)
                    onset = w;
        } else {
            float best = 0;
            const qsizetype from = onsets.back() + 480;
            for (qsizetype w = from; w < std::min(windows, from + 520); ++w) {
                const float before =
                    std::max(*std::min_element(peak.begin() + w - 10, peak.begin() + w), 1e-4f);
                const float rise = peak[size_t(w)] > 0.01f ? peak[size_t(w)] / before : 0;
                if (rise >= 4) {
                    onset = w; // a clear strike: the first one counts
                    best = rise;
                    break;
                }
                if (rise > best) {
                    best = rise;
                    onset = w;
                }
            }
            if (best < 2)
                onset = -1; // no strike at all
        }
        if (onset < 0)
            return false;
        while (peak[size_t(onset - 1)] > Threshold && peak[size_t(onset - 1)] < peak[size_t(onset)])
            --onset;
        qsizetype quiet = 0;
        while (onset - quiet - 1 >= 0 && peak[size_t(onset - quiet - 1)] < Threshold)
            ++quiet;
        if (k > 0) {
            row.endToSound.push_back(double(onset - onsets.back() - TrackMs));
            row.silence.push_back(double(quiet));
        }
        onsets.push_back(onset);
    }
    return true;
}

QByteArray track(uint8_t key)
{
    // 120 beats a minute, division 96: 96 ticks are the 500 ms of a track.
    MidiWriter w(0, 96);
    w.track().program(0, 0, 12).noteOn(0, 0, key, 127).noteOff(96, 0, key).endOfTrack(0);
    return w.bytes();
}

// The window on the manual clock, "Start" on the folder of the two tracks.
bool windowRow(const TempTree& tree, int tracks, Row& row)
{
    FrmMain frm(FrmMainOptions::manualClock(QString()));
    frm.Load();
    frm.show();
    if (!frm.MMC->waitUntilReady(120000) || !frm.MMC->hasSoundFont())
        return false;
    frm.dirList->setPath(tree.path("row"));
    // 100 ms of silence first, as the onsets are found after what came before them.
    std::vector<float> all(size_t(Rate / 10) * 2, 0.0f);
    frm.Cmd_Click(Transport::Start);
    const int step = Rate / 100;
    for (int64_t done = 0; done < int64_t(tracks * (TrackMs + 50) + 500) * Rate / 1000;
         done += step) {
        frm.MMC->advance(step);
        const std::vector<float>& s = frm.MMC->renderedSamples();
        all.insert(all.end(), s.begin(), s.end());
    }
    frm.Cmd_Click(Transport::Stop);
    return findTracks(all.data(), qsizetype(all.size()), tracks, row);
}

// FluidSynth's player with the same files in a row, rendering to memory.
bool playerRow(const std::vector<QByteArray>& paths, int tracks, Row& row)
{
    FluidPtr<fluid_settings_t> settings(new_fluid_settings());
    Synth::configure(settings.get());
    FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));
    const QByteArray soundFont = SoundFontFiles::findDefault();
    if (fluid_synth_sfload(synth.get(), soundFont.constData(), 1) == FLUID_FAILED)
        return false;
    FluidPtr<fluid_player_t> player(new_fluid_player(synth.get()));
    // The moment the player sends each note, in frames rendered: its tracks start there.
    struct Notes
    {
        fluid_synth_t* synth;
        int64_t rendered = 0; // before the render in progress, one synth block long
        std::vector<int64_t> frames;
    } notes{synth.get(), 0, {}};
    fluid_player_set_playback_callback(
        player.get(),
        [](void* data, fluid_midi_event_t* event) {
            auto* n = static_cast<Notes*>(data);
            if (fluid_midi_event_get_type(event) == 0x90 && fluid_midi_event_get_velocity(event))
                n->frames.push_back(n->rendered);
            return fluid_synth_handle_midi_event(n->synth, event);
        },
        &notes);
    for (int i = 0; i < tracks; ++i)
        fluid_player_add(player.get(), paths[size_t(i % 2)].constData());
    fluid_player_play(player.get());
    std::vector<float> all(size_t(int64_t(tracks * (TrackMs + 50) + 500) * Rate / 1000) * 2);
    const int block = fluid_synth_get_internal_bufsize(synth.get());
    for (size_t at = 0; at + size_t(block) * 2 <= all.size(); at += size_t(block) * 2) {
        fluid_synth_write_float(synth.get(), block, all.data() + at, 0, 2, all.data() + at, 1, 2);
        notes.rendered += block;
    }
    fluid_player_stop(player.get());
    fluid_player_join(player.get());
    if (int(notes.frames.size()) < tracks)
        return false;
    for (int k = 1; k < tracks; ++k)
        row.endToSound.push_back(double(notes.frames[size_t(k)] - notes.frames[size_t(k - 1)]) *
                                     1000.0 / Rate -
                                 TrackMs);
    // The silence before each note, in windows of 1 ms below -60 dBFS.
    const int window = Rate / 1000;
    for (int k = 1; k < tracks; ++k) {
        int64_t w = int64_t(notes.frames[size_t(k)]) / window;
        int quiet = 0;
        for (; w > 0; --w, ++quiet) {
            const float* at = all.data() + (w - 1) * window * 2;
            if (std::any_of(at, at + 2 * window, [](float x) { return std::fabs(x) >= Threshold; }))
                break;
        }
        row.silence.push_back(quiet);
    }
    return true;
}

// The device plays the row through `server` the way the jukebox does; PIPEWIRE_REMOTE, read as
// the output opens, chooses PipeWire (`remote` names the daemon) or not.
template <class Server>
bool deviceRow(Server& server, const QByteArray& remote, const QString& expected,
               const std::vector<QByteArray>& paths, int tracks, Row& device, QString* why)
{
    qputenv("PIPEWIRE_REMOTE", remote);
    Mmc mmc;
    const bool ready = mmc.waitUntilReady(60000) && mmc.hasSoundFont();
    // As the jukebox does: the output opens, off this thread, when it starts.
    mmc.setOutputWanted(true);
    for (QDeadlineTimer deadline(10000); mmc.outputName().isEmpty() && !deadline.hasExpired();)
        QThread::msleep(10);
    if (!ready || mmc.outputName() != expected) {
        *why = QStringLiteral("the device did not open %1 (%2)").arg(expected, mmc.outputName());
        return false;
    }
    if (!server.startRecording()) {
        *why = QStringLiteral("the recorder did not start");
        return false;
    }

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
    server.stopRecording();
    if (!findTracks(server.samples(), server.sampleCount(), tracks, device)) {
        *why = QStringLiteral("the device's recording does not hold %1 tracks").arg(tracks);
        return false;
    }
    return true;
}

// The device through a private PipeWire daemon.
bool pipewireRow(const QString& folder, const std::vector<QByteArray>& paths, int tracks,
                 Row& device, QString* why)
{
    PrivatePipeWireServer pipewire;
    return pipewire.start(folder, why) &&
           deviceRow(pipewire, QFile::encodeName(pipewire.socket()), QStringLiteral("PipeWire"),
                     paths, tracks, device, why);
}

// The device through a private PulseAudio server, then FluidSynth's command-line player through
// it.
bool serverRows(const QString& folder, const std::vector<QByteArray>& paths, int tracks,
                Row& device, Row& cli, QString* why)
{
    PrivatePulseServer pulse;
    if (!pulse.start(folder, why))
        return false;
    qputenv("PULSE_SERVER", pulse.address().toLocal8Bit());
    if (!deviceRow(pulse, QFile::encodeName(folder + "/no-pipewire"), QStringLiteral("PulseAudio"),
                   paths, tracks, device, why))
        return false;
    if (!pulse.startRecording()) {
        *why = QStringLiteral("parec did not start");
        return false;
    }
    QEventLoop loop;

    QStringList arguments = {"-ni",
                             "-a",
                             "pulseaudio",
                             "-r",
                             QString::number(Rate),
                             "-z",
                             QString::number(Synth::PeriodFrames),
                             "-c",
                             "2",
                             "-q",
                             QFile::decodeName(SoundFontFiles::findDefault())};
    for (int i = 0; i < tracks; ++i)
        arguments << QFile::decodeName(paths[size_t(i % 2)]);
    QProcess fluidsynth;
    fluidsynth.setProcessEnvironment(pulse.clientEnvironment());
    fluidsynth.setStandardOutputFile(QProcess::nullDevice()); // its errors are kept, for below
    fluidsynth.start("fluidsynth", arguments);
    if (!fluidsynth.waitForStarted(5000)) {
        *why = QStringLiteral("fluidsynth (the command-line player) cannot be started");
        return false;
    }
    // Recording goes on in the event loop while the player plays. After the music it renders
    // near silence for many seconds more: it is stopped (by its process id) 2 s after the row.
    QObject::connect(&fluidsynth, &QProcess::finished, &loop,
                     [&] { QTimer::singleShot(500, &loop, &QEventLoop::quit); });
    QTimer::singleShot(tracks * TrackMs + 2000, &fluidsynth, &QProcess::terminate);
    loop.exec();

    if (qEnvironmentVariableIsSet("BENCH_GAP_RAW")) {
        QFile raw(qEnvironmentVariable("BENCH_GAP_RAW"));
        if (raw.open(QIODevice::WriteOnly))
            raw.write(pulse.recorded());
    }
    if (!findTracks(pulse.samples(), pulse.sampleCount(), tracks, cli)) {
        *why = QStringLiteral("the recording does not hold %1 tracks of the player %2")
                   .arg(tracks)
                   .arg(QString::fromLocal8Bit(fluidsynth.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

std::string spread(const std::vector<double>& v)
{
    return bench::format("min %.0f, max %.0f", *std::min_element(v.begin(), v.end()),
                         *std::max_element(v.begin(), v.end()));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int tracks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
    if (SoundFontFiles::findDefault().isEmpty()) {
        std::fprintf(stderr, "bench_gap: no General MIDI SoundFont installed\n");
        return 1;
    }
    TempTree tree;
    std::vector<QByteArray> paths;
    for (int i = 0; i < 2; ++i) {
        paths.push_back(tree.path("row/tracks/" + QByteArray::number(i) + ".mid"));
        if (!tree.file("row/tracks/" + QByteArray::number(i) + ".mid", track(i ? 67 : 60)))
            return 1;
    }

    bench::Table table("Gap between tracks: end of a track to the first sound of the next");
    Row window, player;
    if (!windowRow(tree, tracks, window) || !playerRow(paths, tracks, player)) {
        std::fprintf(stderr, "bench_gap: the tracks were not found in what was rendered\n");
        return 1;
    }
    table.limit("window and Start, rendered time (manual clock)", bench::median(window.endToSound),
                bench::median(player.endToSound), "ms", 30.0, "%.0f");
    table.info("  the same, min and max", spread(window.endToSound), spread(player.endToSound));
    table.info("  silence between them (below -60 dBFS)",
               bench::format("%.0f ms", bench::median(window.silence)),
               bench::format("%.0f ms", bench::median(player.silence)));

    Row device, cli;
    QString why;
    const bool heard = serverRows(tree.path("pulse"), paths, tracks, device, cli, &why);
    if (heard) {
        table.limit("device, heard through PulseAudio", bench::median(device.endToSound),
                    bench::median(cli.endToSound), "ms", 30.0, "%.0f");
        table.info("  the same, min and max", spread(device.endToSound), spread(cli.endToSound));
        table.info("  silence between them (below -60 dBFS)",
                   bench::format("%.0f ms", bench::median(device.silence)),
                   bench::format("%.0f ms", bench::median(cli.silence)));
    }
    table.note(bench::format(
        "%d tracks of 500 ms, medians; report interval %d ms, and a report as soon as a track "
        "ends. Baselines: FluidSynth's player in this process given the same files in a row "
        "(rendered time), and FluidSynth's command-line player through the PulseAudio server "
        "(heard, through either server).",
        tracks, Mmc::ReportIntervalMs));
    if (!heard)
        table.note("Not heard through PulseAudio: " + why.toStdString());
    Row native;
    QString nativeWhy;
    const bool heardNative = pipewireRow(tree.path("pipewire"), paths, tracks, native, &nativeWhy);
    if (heardNative && heard) {
        table.limit("device, heard through PipeWire", bench::median(native.endToSound),
                    bench::median(cli.endToSound), "ms", 30.0, "%.0f");
        table.info("  the same, min and max", spread(native.endToSound), spread(cli.endToSound));
        table.info("  silence between them (below -60 dBFS)",
                   bench::format("%.0f ms", bench::median(native.silence)),
                   bench::format("%.0f ms", bench::median(cli.silence)));
    } else if (!heardNative) {
        table.note("Not heard through PipeWire: " + nativeWhy.toStdString());
    }
    table.print();
    return heard && heardNative ? 0 : 1;
}
