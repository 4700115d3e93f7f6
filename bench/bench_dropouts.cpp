// Dropouts under load: silent 2 ms windows inside the music, heard through a private PipeWire
// daemon and a private PulseAudio server, while other programs keep the cores busy.
//
//   bench_dropouts [seconds, default 150] [loads: all (default) or full]
//
// The dense song (16 channels of held chords and drums, never silent) plays for `seconds`
// through the device on its PipeWire stream, through the device on FluidSynth's PulseAudio
// driver, then through FluidSynth's command-line player on PulseAudio (the baseline), with no
// load, with one core busy and with every core busy (a busy loop per core at normal priority;
// `full`: that case alone), while a loudness analysis renders songs in the background as the
// jukebox's does. The sink's monitor is recorded; a window of 2 ms whose peak stays under
// -80 dBFS between the first sound and the song's last 100 ms is a dropout. Beside it: the
// underruns the PulseAudio server logged for the streams, the device's longest audio callback
// and longest time between two callbacks (over 10 s windows), and how long the PulseAudio
// server's main thread waited for a core, a second of music.
//
// A stream's data passes through the server's main thread, which PulseAudio never runs in real
// time (only its sinks' threads): BENCH_DROPOUTS_SERVER_MAIN_RT=1 raises that thread to real time
// too (as root or with RLIMIT_RTPRIO), to see what is left when the server's side cannot starve.
//
// BENCH_DROPOUTS_AS_NOBODY=1 (as root): the whole run as the ordinary user `nobody` with
// RLIMIT_RTPRIO 0, the servers included, as on a desktop where only RealtimeKit gives real time;
// RealtimeKit runs on a private system bus, or with BENCH_DROPOUTS_RTKIT=0 nothing gives it.

#include "benchsupport.h"
#include "loudness.h"
#include "mmc.h"
#include "pipewireserver.h"
#include "pulseserver.h"
#include "realtime.h"
#include "realtimekit.h"
#include "smf.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "temptree.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Rate = Synth::SampleRate;
constexpr int WindowFrames = Rate * 2 / 1000;
constexpr float SilentPeak = 1e-4f; // -80 dBFS
constexpr float SoundPeak = 1e-3f;  // -60 dBFS: where the music begins and ends

struct Heard
{
    int silentWindows = -1;
    int underruns = 0;
    double longestRunMs = 0;
    double longestIntervalMs = 0;
    double serverWaitMsPerS = 0; // the server's main thread waiting for a core
    double musicS = 0; // first to last sound recorded: a recorder that lost buffers hides dropouts
};

// Only inside the song's own `seconds`, less its last 100 ms: a song's end and the fade after it
// are not dropouts.
int silentWindows(const float* samples, qsizetype count, int seconds, double* musicS)
{
    const qsizetype frames = count / 2;
    qsizetype first = -1, last = -1;
    for (qsizetype f = 0; f < frames; ++f) {
        if (std::fabs(samples[2 * f]) > SoundPeak || std::fabs(samples[2 * f + 1]) > SoundPeak) {
            if (first < 0)
                first = f;
            last = f;
        }
    }
    if (first < 0)
        return -1;
    *musicS = double(last - first) / Rate;
    int silent = 0;
    last = std::min(last, first + qsizetype(seconds) * Rate - Rate / 10);
    for (qsizetype w = first; w + WindowFrames <= last; w += WindowFrames) {
        float peak = 0;
        for (qsizetype i = 2 * w; i < 2 * (w + WindowFrames); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        silent += peak < SilentPeak;
        if (peak < SilentPeak && qEnvironmentVariableIsSet("BENCH_DROPOUTS_WHERE"))
            std::fprintf(stderr, "silent window at %.3f s of %.3f s\n", double(w - first) / Rate,
                         double(last - first) / Rate);
    }
    return silent;
}

int underrunsLogged(const QString& log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // One line for each underrun of a stream (another follows as it ends).
    return int(file.readAll().count("nderrun of '"));
}

// How long a thread has waited for a core in all, in ns (the kernel's run queue statistics).
int64_t waitedNs(qint64 tid)
{
    QFile file(QStringLiteral("/proc/%1/schedstat").arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(1).toLongLong();
}

// How the server's threads are scheduled, e.g. "pulseaudio SCHED_OTHER nice -11, null-sink
// SCHED_RR 5".
std::string serverThreads(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    std::string said;
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + tid + "/comm");
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const int policy = ::sched_getscheduler(tid.toInt()) & ~SCHED_RESET_ON_FORK;
        sched_param param{};
        ::sched_getparam(tid.toInt(), &param);
        const bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, id_t(tid.toInt()));
        said += bench::format(
            "%s%s %s %d", said.empty() ? "" : ", ", comm.readAll().trimmed().constData(),
            realtime ? (policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR") : "SCHED_OTHER nice",
            realtime ? param.sched_priority : (errno ? 0 : nice));
    }
    return said;
}

// Busy loops at normal priority, one a thread, until destroyed.
class Load
{
public:
    explicit Load(int cores)
    {
        for (int i = 0; i < cores; ++i)
            m_threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~Load()
    {
        m_stop.store(true);
        for (std::thread& t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The device plays the file to its end; the callback's figures are taken every 10 s.
bool playDevice(Mmc& mmc, const QByteArray& path, int seconds, Heard& heard)
{
    QEventLoop loop;
    CallbackTimes::instance().take();
    QTimer windows;
    windows.setInterval(10000);
    auto takeWindow = [&] {
        const CallbackTimes::Window w = CallbackTimes::instance().take();
        heard.longestRunMs = std::max(heard.longestRunMs, double(w.longestRunNs) / 1e6);
        heard.longestIntervalMs =
            std::max(heard.longestIntervalMs, double(w.longestIntervalNs) / 1e6);
    };
    QObject::connect(&windows, &QTimer::timeout, &loop, takeWindow);
    windows.start();
    bool started = false;
    QObject::connect(&mmc, &Mmc::StatusReport, &loop, [&] {
        if (mmc.Mode() == Mmc::ModePlaying)
            started = true;
        else if (started)
            loop.quit();
    });
    QTimer::singleShot((seconds + 20) * 1000, &loop, &QEventLoop::quit);
    mmc.setFileName(path);
    mmc.setCommand("Open");
    mmc.setFrom(0);
    mmc.setCommand("Play");
    loop.exec();
    takeWindow();
    mmc.setCommand("Close");
    return started;
}

// The device's output changes only while it is closed: PIPEWIRE_REMOTE is read as it opens.
bool reopenOutput(Mmc& mmc, const QByteArray& pipewire, const QString& expected)
{
    mmc.setOutputWanted(false);
    for (QDeadlineTimer deadline(Mmc::OutputGraceMs + 5000);
         !mmc.outputName().isEmpty() && !deadline.hasExpired();)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    qputenv("PIPEWIRE_REMOTE", pipewire);
    mmc.setOutputWanted(true);
    for (QDeadlineTimer deadline(10000); mmc.outputName().isEmpty() && !deadline.hasExpired();)
        QThread::msleep(10);
    if (mmc.outputName() == expected)
        return true;
    std::fprintf(stderr, "bench_dropouts: the device opened \"%s\", not %s\n",
                 qPrintable(mmc.outputName()), qPrintable(expected));
    return false;
}

bool playPlayer(const PrivatePulseServer& pulse, const QByteArray& path, int seconds)
{
    QProcess fluidsynth;
    fluidsynth.setProcessEnvironment(pulse.clientEnvironment());
    fluidsynth.setStandardOutputFile(QProcess::nullDevice());
    fluidsynth.setStandardErrorFile(QProcess::nullDevice());
    fluidsynth.start("fluidsynth",
                     {"-ni", "-a", "pulseaudio", "-r", QString::number(Rate), "-z",
                      QString::number(Synth::PeriodFrames), "-c", "2", "-q",
                      QFile::decodeName(SoundFontFiles::findDefault()), QFile::decodeName(path)});
    if (!fluidsynth.waitForStarted(5000))
        return false;
    // It renders near silence for a while after the music: stopped 1 s after the song.
    QEventLoop loop;
    QObject::connect(&fluidsynth, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot((seconds + 1) * 1000, &fluidsynth, &QProcess::terminate);
    loop.exec();
    fluidsynth.waitForFinished(5000);
    return true;
}

constexpr uid_t Nobody = 65534;

// This benchmark again, as `nobody` with RLIMIT_RTPRIO 0, with RealtimeKit where asked for; its
// exit code.
int runAsNobody(const QStringList& arguments)
{
    QTemporaryDir dir;
    const QString home = dir.filePath("home");
    QDir().mkpath(home);
    if (::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0 ||
        ::chown(QFile::encodeName(home).constData(), Nobody, Nobody) != 0) {
        std::fprintf(stderr, "bench_dropouts: cannot give %s to nobody\n", qPrintable(home));
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("BENCH_DROPOUTS_AS_NOBODY");
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.insert(name, home);
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    PrivateRealtimeKit kit;
    if (qEnvironmentVariable("BENCH_DROPOUTS_RTKIT") != "0") {
        QString why;
        if (!kit.start(dir.filePath("rtkit"), QStringLiteral("nobody"), {}, &why)) {
            std::fprintf(stderr, "bench_dropouts: %s\n", qPrintable(why));
            return 1;
        }
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", kit.address());
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setChildProcessModifier([] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_RTPRIO, &none);
        if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
            ::_exit(3);
    });
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    if (qEnvironmentVariableIsSet("BENCH_DROPOUTS_WHERE"))
        std::fprintf(stderr, "rtkit-daemon:\n%s\n", qPrintable(kit.log()));
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("BENCH_DROPOUTS_AS_NOBODY") == "1" && ::geteuid() == 0)
        return runAsNobody(app.arguments().mid(1));
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 150;
    if (SoundFontFiles::findDefault().isEmpty()) {
        std::fprintf(stderr, "bench_dropouts: no General MIDI SoundFont installed\n");
        return 1;
    }
    // The audio thread's priority, as the program says it.
    QLoggingCategory::setFilterRules(QStringLiteral("quavorin.sound.info=true"));
    TempTree tree;
    const QByteArray song = bench::denseSong(seconds);
    if (!tree.file("dense.mid", song))
        return 1;
    const QByteArray path = tree.path("dense.mid");

    PrivatePulseServer pulse;
    const QString log = QFile::decodeName(tree.path("pulse.log"));
    pulse.setLogFile(log);
    // A desktop's sound server runs in real time; BENCH_DROPOUTS_SERVER_RT=0 measures one that
    // does not.
    const bool serverRealtime = qEnvironmentVariable("BENCH_DROPOUTS_SERVER_RT") != "0";
    pulse.setRealtime(serverRealtime);
    // BENCH_DROPOUTS_SERVER_SHM=1: the streams' audio in shared memory, as on a desktop, rather
    // than through the socket.
    const bool serverShm = qEnvironmentVariable("BENCH_DROPOUTS_SERVER_SHM") == "1";
    pulse.setSharedMemory(serverShm);
    QString why;
    if (!pulse.start(QFile::decodeName(tree.path("pulse")), &why)) {
        std::fprintf(stderr, "bench_dropouts: %s\n", qPrintable(why));
        return 1;
    }
    qputenv("PULSE_SERVER", pulse.address().toLocal8Bit());
    const bool serverMainRealtime = qEnvironmentVariable("BENCH_DROPOUTS_SERVER_MAIN_RT") == "1";
    if (serverMainRealtime) {
        sched_param param{};
        param.sched_priority = 5; // as PulseAudio's own sink threads
        if (::sched_setscheduler(pid_t(pulse.processId()), SCHED_FIFO, &param) != 0) {
            std::fprintf(stderr, "bench_dropouts: the server's main thread stays as it is: %s\n",
                         std::strerror(errno));
            return 1;
        }
    }
    PrivatePipeWireServer pipewire;
    if (!pipewire.start(QFile::decodeName(tree.path("pipewire")), &why)) {
        std::fprintf(stderr, "bench_dropouts: %s\n", qPrintable(why));
        return 1;
    }
    const QByteArray pipewireSocket = QFile::encodeName(pipewire.socket());
    const QByteArray noPipewire = tree.path("no-pipewire");
    qputenv("PIPEWIRE_REMOTE", pipewireSocket);
    Mmc::Options options;
    options.loudnessCache = QStringLiteral("none");
    Mmc mmc(options);
    if (!mmc.waitUntilReady(60000) || !mmc.hasSoundFont()) {
        std::fprintf(stderr, "bench_dropouts: the device has no SoundFont\n");
        return 1;
    }

    // The background analysis, at idle priority as the jukebox's runs, one song after another.
    std::jthread analysis([&](const std::stop_token& stop) {
        ThreadPriority::makeIdle();
        const std::optional<smf::Song> dense =
            smf::parse({reinterpret_cast<const uint8_t*>(song.constData()), size_t(song.size())});
        LoudnessAnalysis analyser(SoundFontFiles::findDefault(), {});
        while (dense && analyser.isValid() && !stop.stop_requested())
            analyser.analyse(*dense, stop);
    });

    const int cores = int(std::thread::hardware_concurrency());
    struct Case
    {
        const char* name;
        int busy;
    };
    std::vector<Case> cases = {{"no load", 0}, {"one core busy", 1}, {"every core busy", cores}};
    if (argc > 2 && std::string(argv[2]) == "full")
        cases.erase(cases.begin(), cases.begin() + 2);
    bench::Table table(bench::format(
        "Dropouts: silent 2 ms windows in %d s of dense playback, the analysis running", seconds));
    // Who plays: the device on PipeWire, the device on PulseAudio, FluidSynth's player.
    enum Who
    {
        DevicePipeWire,
        DevicePulse,
        Player
    };
    bool recorderRealtime = true;
    std::string recorderThreads;
    for (const Case& c : cases) {
        Heard heard[3];
        Load load(c.busy);
        for (const Who who : {DevicePipeWire, DevicePulse, Player}) {
            Heard& h = heard[who];
            const bool onPipeWire = who == DevicePipeWire;
            if (who != Player && !reopenOutput(mmc, onPipeWire ? pipewireSocket : noPipewire,
                                               onPipeWire ? QStringLiteral("PipeWire")
                                                          : QStringLiteral("PulseAudio")))
                return 1;
            const int before = underrunsLogged(log);
            const int64_t waitedBefore = waitedNs(pulse.processId());
            const QString recording = QFile::decodeName(tree.path("pipewire.raw"));
            if (!(onPipeWire ? pipewire.startRecording(recording) : pulse.startRecording())) {
                std::fprintf(stderr, "bench_dropouts: the recorder did not start\n");
                return 1;
            }
            if (onPipeWire && !pipewire.raiseRecorder())
                recorderRealtime = false;
            bench::idle(300);
            const bool played = who == Player ? playPlayer(pulse, path, seconds)
                                              : playDevice(mmc, path, seconds, h);
            bench::idle(300);
            // As it recorded: its data thread may ask for real time some time after it starts.
            if (onPipeWire)
                recorderThreads = serverThreads(pipewire.recorderProcessId());
            onPipeWire ? pipewire.stopRecording() : pulse.stopRecording();
            if (!played) {
                std::fprintf(stderr, "bench_dropouts: %s did not play\n",
                             who == Player ? "fluidsynth" : "the device");
                return 1;
            }
            h.silentWindows =
                onPipeWire
                    ? silentWindows(pipewire.samples(), pipewire.sampleCount(), seconds, &h.musicS)
                    : silentWindows(pulse.samples(), pulse.sampleCount(), seconds, &h.musicS);
            h.underruns = underrunsLogged(log) - before;
            h.serverWaitMsPerS = double(waitedNs(pulse.processId()) - waitedBefore) / 1e6 / seconds;
        }
        const Heard& pw = heard[DevicePipeWire];
        const Heard& pa = heard[DevicePulse];
        const Heard& player = heard[Player];
        table.limit(bench::format("silent windows, %s, the device on PipeWire", c.name),
                    pw.silentWindows, player.silentWindows, "", 0.0, "%.0f");
        table.info(bench::format("  the device on PulseAudio, %s", c.name),
                   bench::format("%d", pa.silentWindows),
                   bench::format("%d", player.silentWindows));
        table.info(
            bench::format("  music recorded (of %d s), PipeWire / PulseAudio, %s", seconds, c.name),
            bench::format("%.2f / %.2f s", pw.musicS, pa.musicS),
            bench::format("%.2f s", player.musicS));
        table.info(bench::format("  underruns logged by PulseAudio, %s", c.name),
                   bench::format("%d", pa.underruns), bench::format("%d", player.underruns));
        table.info(bench::format(
                       "  longest callback / between callbacks, PipeWire / PulseAudio, %s", c.name),
                   bench::format("%.2f / %.1f ms; %.2f / %.1f ms", pw.longestRunMs,
                                 pw.longestIntervalMs, pa.longestRunMs, pa.longestIntervalMs),
                   "-");
        table.info(bench::format("  PulseAudio's main thread waiting for a core, %s", c.name),
                   bench::format("%.1f ms/s", pa.serverWaitMsPerS),
                   bench::format("%.1f ms/s", player.serverWaitMsPerS));
    }
    analysis.request_stop();
    if (qEnvironmentVariableIsSet("BENCH_DROPOUTS_LOG"))
        QFile::copy(log, qEnvironmentVariable("BENCH_DROPOUTS_LOG"));
    table.note(bench::format("%d cores; %s", cores, bench::machine().c_str()));
    table.note(
        "PipeWire: a private daemon, quantum " + std::to_string(PrivatePipeWireServer::Quantum) +
        " at " + std::to_string(Rate) +
        " Hz on a timer, WirePlumber linking; its threads: " + serverThreads(pipewire.processId()) +
        (recorderRealtime ? "; its recorder raised to real time"
                          : "; its recorder not raised by us") +
        ": " + recorderThreads);
    if (::geteuid() != 0)
        table.note(bench::format(
            "run as uid %d with RLIMIT_RTPRIO 0, the servers too; real time: %s", int(::geteuid()),
            qEnvironmentVariable("BENCH_DROPOUTS_RTKIT") == "0"
                ? "none to be had (no RealtimeKit)"
                : "RealtimeKit and polkit on a private system bus"));
    table.note(serverRealtime ? "the sound server's sink thread in real time, as a desktop's"
                              : "the sound server at normal priority (BENCH_DROPOUTS_SERVER_RT=0)");
    table.note(
        "the server's threads: " + serverThreads(pulse.processId()) +
        (serverMainRealtime ? " (main thread raised: BENCH_DROPOUTS_SERVER_MAIN_RT=1)" : ""));
    table.note(serverShm ? "the streams' audio in shared memory (BENCH_DROPOUTS_SERVER_SHM=1)"
                         : "the streams' audio through the server's socket (no shared memory)");
    table.note("baseline: FluidSynth's command-line player on PulseAudio, the same song and load");
    table.print();
    return 0;
}
