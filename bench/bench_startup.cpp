// Start-up: from process start to the window shown (offscreen), with the SoundFont loading off
// the window's thread, for the default General MIDI SoundFont, a small one and none.
//
//   bench_startup [runs, default 15]
//
// Each run starts this benchmark again as a process of its own ("--window"), which does what
// the program's main() does (the application, the window with the device's default output and
// the SoundFont given, Load, show, the desktop's media controls) and says so on its standard
// output at the window's first paint, then ends at once; or, for the playable state, once the
// window is shown and the device is ready (SoundFont loaded, output open). The time runs from just
// before the process is started to that line. The baseline is the least a Qt program can do: a
// process that shows an empty QWidget. Not growing with the SoundFont: the default one against the
// small one, within 10 ms.

#include "benchsupport.h"
#include "frmmain.h"
#include "mediacontrols.h"
#include "soundfontfiles.h"
#include "synth.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QIcon>
#include <QPaintEvent>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

const QByteArray SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Says "shown" at the first paint of the window it watches, and ends the process; or, when it
// waits for the device, marks the window shown.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(bool waitsForDevice = false) : m_waits(waitsForDevice) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_waits) {
            std::puts("shown");
            std::fflush(stdout);
            std::_Exit(0); // the SoundFont may still be loading: nothing is waited for
        }
        if (event->type() == QEvent::Paint)
            shown = true;
        return false;
    }
    bool shown = false;

private:
    bool m_waits;
};

// "--window": until the window is shown; "--playable": until it is shown and the device has
// its SoundFont loaded and its output open, so that "Start" plays at once.
int window(int argc, char** argv, const char* soundFont, bool playable)
{
    QApplication app(argc, argv);
    FirstPaint watch(playable);
    if (QByteArray(soundFont) == "--empty") {
        QWidget empty;
        empty.resize(FrmMain::ClientWidth, FrmMain::ClientHeight);
        empty.installEventFilter(&watch);
        empty.show();
        return QApplication::exec();
    }
    QApplication::setApplicationName("Quavorin");
    QApplication::setApplicationDisplayName("Quavorin");
    QApplication::setWindowIcon(QIcon(":/quavorin.png"));
    QGuiApplication::setDesktopFileName(MediaControls::DesktopEntry);
    FrmMainOptions options;
    options.device.soundFont = QString::fromLocal8Bit(soundFont);
    FrmMain frm(options);
    frm.installEventFilter(&watch);
    frm.Load();
    frm.show();
    MediaControls mediaControls(frm, QDBusConnection::sessionBus());
    QTimer poll;
    if (playable) {
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (watch.shown && frm.MMC->isReady()) {
                std::puts(frm.MMC->hasSoundFont() ? "shown" : "no SoundFont");
                std::fflush(stdout);
                std::_Exit(0);
            }
        });
        poll.start(1);
    }
    return QApplication::exec();
}

// Median time from the start of a process to its "shown", in ms; -1 when it never says so.
double startMs(const QString& soundFont, int runs, const char* mode = "--window")
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const double t0 = bench::wallSeconds();
        p.start(QCoreApplication::applicationFilePath(), {mode, soundFont});
        bool shown = false;
        while (!shown && (p.waitForReadyRead(10000) || p.bytesAvailable())) {
            while (p.canReadLine())
                shown = shown || p.readLine().startsWith("shown");
        }
        const double ms = (bench::wallSeconds() - t0) * 1e3;
        p.waitForFinished(10000);
        if (!shown || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return -1;
        times.push_back(ms);
    }
    return bench::median(times);
}

// How long FluidSynth takes to load the SoundFont, with the files in the cache as in the runs.
double loadMs(const QByteArray& soundFont)
{
    FluidPtr<fluid_settings_t> settings(new_fluid_settings());
    Synth::configure(settings.get());
    FluidPtr<fluid_synth_t> synth(new_fluid_synth(settings.get()));
    const double t0 = bench::wallSeconds();
    fluid_synth_sfload(synth.get(), soundFont.constData(), 1);
    return (bench::wallSeconds() - t0) * 1e3;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && (QByteArray(argv[1]) == "--window" || QByteArray(argv[1]) == "--playable"))
        return window(argc, argv, argv[2], QByteArray(argv[1]) == "--playable");
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const QByteArray defaultFont = SoundFontFiles::findDefault();
    if (defaultFont.isEmpty()) {
        std::fprintf(stderr, "bench_startup: no General MIDI SoundFont installed\n");
        return 1;
    }
    const bool small = QFileInfo::exists(QFile::decodeName(SmallSoundFont));

    // Interleaved rounds, so that all meet the same machine.
    std::vector<double> empty, none, tiny, full, playable;
    for (int r = 0; r < runs; ++r) {
        playable.push_back(startMs(QFile::decodeName(defaultFont), 1, "--playable"));
        empty.push_back(startMs("--empty", 1));
        none.push_back(startMs("none", 1));
        if (small)
            tiny.push_back(startMs(QFile::decodeName(SmallSoundFont), 1));
        full.push_back(startMs(QFile::decodeName(defaultFont), 1));
    }
    for (const auto* v : {&empty, &none, &tiny, &full, &playable})
        if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
            std::fprintf(stderr, "bench_startup: a window was not shown\n");
            return 1;
        }
    const auto mb = [](const QByteArray& path) {
        return QFileInfo(QFile::decodeName(path)).size() / 1048576.0;
    };

    bench::Table table("Start-up: process start to the window shown (offscreen)");
    table.limit(bench::format("default SoundFont (%.0f MiB)", mb(defaultFont)), bench::median(full),
                bench::median(empty), "ms", 300.0, "%.0f");
    if (small)
        table.limit(bench::format("small SoundFont (%.1f MiB)", mb(SmallSoundFont)),
                    bench::median(tiny), bench::median(empty), "ms", 300.0, "%.0f");
    table.limit("no SoundFont", bench::median(none), bench::median(empty), "ms", 300.0, "%.0f");
    table.limit(bench::format("to a playable state: shown, default SoundFont ready (%.0f MiB)",
                              mb(defaultFont)),
                bench::median(playable), bench::median(empty), "ms", 100.0, "%.0f");
    table.difference(small ? "growth with the SoundFont: default against small"
                           : "growth with the SoundFont: default against none",
                     bench::median(full), bench::median(small ? tiny : none), "ms", 10.0, "%.0f");
    table.note(bench::format("Median of %d interleaved runs each. Baseline: a process that shows "
                             "an empty QWidget. Growth: loaded on the window's thread, the "
                             "default SoundFont would add the %.0f ms that its loading takes; "
                             "the goal allows 10 ms for noise.",
                             runs, loadMs(defaultFont)));
    if (!small)
        table.note("No small SoundFont installed (timgm6mb-soundfont): growth measured against "
                   "no SoundFont.");
    table.print();
    return 0;
}
