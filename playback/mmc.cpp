#include "mmc.h"

#include "audiooutput.h"
#include "logging.h"
#include "sequencer.h"
#include "smf.h"
#include "synth.h"
#include "uniquefd.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

const QString NoSoundFont = QStringLiteral("none");

// The render thread's word that a track has ended: one write to an eventfd, which neither
// blocks nor allocates. The window's thread wakes on it and raises a report at once.
void signalEnd(void* context)
{
    const int fd = static_cast<const UniqueFd*>(context)->get();
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) {
        // The counter is full or the descriptor gone: the next timed report still comes.
    }
}

} // namespace

struct Mmc::Impl
{
    explicit Impl(Mmc* owner, const Options& o) : q(owner), options(o) {}

    void load();
    void report() { Q_EMIT q->StatusReport(); }
    void open();
    void play();
    void pause();
    void resume();
    void close();
    int64_t frameNow() const;
    void watchOutput();
    void startPinner();
    bool ended() const { return played && sequencer.endedSeq() == seq; }

    Mmc* q;
    const Options options;

    // Declared in the order of building; torn down in reverse: output, sequencer, synth.
    Synth synth;
    Sequencer sequencer;
    PresetPinner pinner{synth, sequencer};
    std::unique_ptr<AudioOutput> output;
    ManualClock* manual = nullptr;

    std::thread loader;
    std::atomic<bool> ready{false};
    std::mutex readyMutex;
    std::condition_variable readyChanged;

    // Window's thread.
    QByteArray fileName;
    qint32 timeFormat = 0;
    qint32 from = 0;
    std::shared_ptr<const Track> track; // the open track
    uint64_t presets = 0;               // what its "Play" waits for (PresetPinner::prepare)
    bool played = false;                // "Play" since "Open"
    bool paused = false;                // held at pausedFrame since "Pause"
    int64_t pausedFrame = 0;
    uint64_t seq = 0;       // the last request made
    int64_t startFrame = 0; // where the last "Play" starts
    UniqueFd endFd;         // the render thread's word that a track has ended
    QTimer* timer = nullptr;
    QSocketNotifier* endNotifier = nullptr;
    int framesToReport = 0;
    uint64_t reportedEnd = 0;
    int64_t watchedFrame = -1;
    int stalledReports = 0;
};

void Mmc::Impl::load()
{
    if (options.output != Output::Silent && synth.isValid() && options.soundFont != NoSoundFont) {
        const QByteArray path = options.soundFont.isEmpty() ? Synth::findDefaultSoundFont()
                                                            : QFile::encodeName(options.soundFont);
        QString error;
        if (path.isEmpty()) {
            QByteArrayList looked;
            for (const QByteArray& p : Synth::defaultSoundFontPaths())
                looked << p;
            qCWarning(lcSound, "no SoundFont found (looked for %s); playing silently",
                      looked.join(", ").constData());
        } else if (!synth.loadSoundFont(path, &error)) {
            qCWarning(lcSound, "%s; playing silently", qPrintable(error));
        } else {
            qCInfo(lcSound, "SoundFont %s loaded", qPrintable(printablePath(path)));
        }
    }

    if (options.output == Output::Manual) {
        sequencer.attachSynth(synth.synth());
    } else {
        if (options.output == Output::Auto && synth.hasSoundFont()) {
            sequencer.attachSynth(synth.synth());
            QString tried;
            output = FluidOutput::open(sequencer, &tried);
            if (!output)
                qCWarning(lcSound, "no audio output could be opened (tried %s); playing silently",
                          qPrintable(tried));
        }
        if (!output) {
            sequencer.attachSynth(nullptr);
            output = std::make_unique<SilentClock>(sequencer);
        }
        qCInfo(lcSound, "playing through %s", qPrintable(output->name()));
    }
    startPinner();
    {
        std::lock_guard lock(readyMutex);
        ready.store(true, std::memory_order_release);
    }
    readyChanged.notify_all();
}

// FluidSynth's driver thread ends for good when the audio server goes away, and a playing
// track would then never move again. After two seconds of a playing track whose render thread
// does not move (a track waiting for its presets does not move either, but its thread does),
// the output is opened afresh, or the silent clock takes over, so the jukebox goes on.
void Mmc::Impl::watchOutput()
{
    if (!ready.load(std::memory_order_acquire) || !output || manual)
        return;
    const int64_t frame = sequencer.processedFrames();
    if (!played || paused || ended() || frame != watchedFrame) {
        watchedFrame = frame;
        stalledReports = 0;
        return;
    }
    if (++stalledReports < 2000 / ReportIntervalMs)
        return;
    stalledReports = 0;
    const QString lost = output->name();
    output.reset(); // joins whatever is left of the render thread
    QString tried;
    if (options.output == Output::Auto && synth.hasSoundFont())
        output = FluidOutput::open(sequencer, &tried);
    if (!output) {
        sequencer.attachSynth(nullptr);
        output = std::make_unique<SilentClock>(sequencer);
    }
    qCWarning(lcSound, "the %s output stopped; playing through %s", qPrintable(lost),
              qPrintable(output->name()));
}

// Samples are read per preset: the presets of each track are pinned before it plays, by the
// pinner's thread while the render thread lends it the synth; on the manual clock on the
// thread that renders. Without a synth that sounds nothing needs pinning.
void Mmc::Impl::startPinner()
{
    if (!synth.hasSoundFont())
        pinner.start(PresetPinner::Off);
    else if (options.output == Output::Manual)
        pinner.start(PresetPinner::Inline);
    else
        pinner.start(dynamic_cast<FluidOutput*>(output.get()) ? PresetPinner::OwnThread
                                                              : PresetPinner::Off);
}

void Mmc::Impl::open()
{
    smf::LoadError why = smf::LoadError::None;
    std::optional<smf::Song> song = smf::load(fileName, &why);
    if (!song) {
        qCInfo(lcFile, "cannot play %s: %s", qPrintable(printablePath(fileName)),
               smf::describe(why));
        close();
        return;
    }
    track = Track::prepare(std::move(*song), Synth::SampleRate);
    presets = pinner.prepare(track, track->song);
    played = false;
    paused = false;
    startFrame = 0;
    seq = sequencer.submit(track, false, 0);
    Q_EMIT q->trackOpened();
}

void Mmc::Impl::play()
{
    if (!track)
        return;
    // Rounded up, so that Position reads back exactly `from`.
    const int64_t ms = std::max<qint32>(from, 0);
    startFrame = (ms * Synth::SampleRate + 999) / 1000;
    played = true;
    paused = false;
    seq = sequencer.submit(track, true, startFrame, presets);
}

// The track is taken off the render thread as "Close" would take it: what sounds fades out
// within the next audio period and the sequencer's time stops, while the output stays open.
void Mmc::Impl::pause()
{
    if (!track || !played || paused || ended())
        return;
    pausedFrame = frameNow();
    paused = true;
    seq = sequencer.submit(track, false, 0);
}

// Played on from the very frame it was paused at, with the chase that "Play" makes.
void Mmc::Impl::resume()
{
    if (!paused)
        return;
    paused = false;
    startFrame = pausedFrame;
    seq = sequencer.submit(track, true, startFrame, presets);
}

// Where the played track is: until the render thread has taken the last request, where
// that request starts.
int64_t Mmc::Impl::frameNow() const
{
    if (paused)
        return pausedFrame;
    return sequencer.takenSeq() == seq ? sequencer.positionFrame() : startFrame;
}

void Mmc::Impl::close()
{
    if (!track)
        return;
    track.reset();
    played = false;
    paused = false;
    seq = sequencer.submit(nullptr, false, 0);
}

Mmc::Mmc(QObject* parent) : Mmc(Options{}, parent) {}

Mmc::Mmc(const Options& options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, options))
{
    if (options.output == Output::Manual) {
        auto manual = std::make_unique<ManualClock>(d->sequencer);
        d->manual = manual.get();
        d->output = std::move(manual);
        d->framesToReport = Synth::SampleRate * ReportIntervalMs / 1000;
    } else {
        d->endFd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (d->endFd.isValid()) {
            d->sequencer.setEndHook(signalEnd, &d->endFd);
            d->endNotifier = new QSocketNotifier(d->endFd.get(), QSocketNotifier::Read, this);
            connect(d->endNotifier, &QSocketNotifier::activated, this, [this] {
                uint64_t count = 0;
                if (::read(d->endFd.get(), &count, sizeof count) > 0)
                    d->report();
            });
        }
        d->timer = new QTimer(this);
        d->timer->setTimerType(Qt::PreciseTimer);
        connect(d->timer, &QTimer::timeout, this, [this] {
            d->sequencer.collect();
            d->watchOutput();
            d->report();
        });
        d->timer->start(ReportIntervalMs);
        // Should JACK be tried, it must not start a server of its own.
        if (options.output == Output::Auto && !qEnvironmentVariableIsSet("JACK_NO_START_SERVER"))
            qputenv("JACK_NO_START_SERVER", "1");
    }
    d->loader = std::thread([impl = d.get()] { impl->load(); });
}

Mmc::~Mmc()
{
    if (d->loader.joinable())
        d->loader.join();
    d->output.reset(); // stops the render thread before anything it uses goes
}

void Mmc::setTimeFormat(qint32 format)
{
    d->timeFormat = format;
}
void Mmc::setFileName(const QByteArray& path)
{
    d->fileName = path;
}
QByteArray Mmc::FileName() const
{
    return d->fileName;
}

void Mmc::setCommand(const QString& command)
{
    if (command.compare(QLatin1String("Open"), Qt::CaseInsensitive) == 0)
        d->open();
    else if (command.compare(QLatin1String("Play"), Qt::CaseInsensitive) == 0)
        d->play();
    else if (command.compare(QLatin1String("Pause"), Qt::CaseInsensitive) == 0)
        d->pause();
    else if (command.compare(QLatin1String("Resume"), Qt::CaseInsensitive) == 0)
        d->resume();
    else if (command.compare(QLatin1String("Close"), Qt::CaseInsensitive) == 0)
        d->close();
}

void Mmc::setFrom(qint32 position)
{
    d->from = position;
}

qint32 Mmc::Mode() const
{
    if (!d->track)
        return ModeNotOpen;
    if (d->paused)
        return ModePlaying;
    if (!d->played || d->ended())
        return ModeStopped;
    return ModePlaying;
}

bool Mmc::isPaused() const
{
    return d->paused;
}

qint32 Mmc::Length() const
{
    return d->track ? d->track->lengthMs : 0;
}

qint32 Mmc::Position() const
{
    if (!d->track || !d->played)
        return 0;
    const qint32 length = d->track->lengthMs;
    if (!d->paused && d->ended())
        return length;
    const int64_t frames = d->frameNow();
    return qint32(std::clamp<int64_t>(frames * 1000 / Synth::SampleRate, 0, length));
}

std::shared_ptr<const smf::Song> Mmc::song() const
{
    if (!d->track)
        return nullptr;
    return {d->track, &d->track->song};
}

int Mmc::outputLatencyMs() const
{
    if (!isReady() || !d->output)
        return 0;
    return d->output->latencyFrames() * 1000 / Synth::SampleRate;
}

void Mmc::advance(int frames)
{
    if (!d->manual)
        return;
    d->manual->clear();
    const int interval = Synth::SampleRate * ReportIntervalMs / 1000;
    while (frames > 0) {
        const int n = std::min(frames, d->framesToReport);
        int done = n;
        if (isReady()) {
            d->pinner.work();
            done = d->manual->render(n);
            d->pinner.work(); // presets left over go once nothing sounds
        } else
            d->manual->silence(n); // still loading: the track waits
        frames -= done;
        d->framesToReport -= done;
        const uint64_t endedSeq = d->sequencer.endedSeq();
        const bool justEnded = endedSeq != d->reportedEnd;
        d->reportedEnd = endedSeq;
        if (d->framesToReport == 0) {
            d->framesToReport = interval;
            d->sequencer.collect();
            d->report();
        } else if (justEnded) {
            d->report();
        }
    }
}

int Mmc::sampleRate() const
{
    return Synth::SampleRate;
}

bool Mmc::isReady() const
{
    return d->ready.load(std::memory_order_acquire);
}

bool Mmc::waitUntilReady(int timeoutMs)
{
    std::unique_lock lock(d->readyMutex);
    return d->readyChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return isReady(); });
}

bool Mmc::hasSoundFont() const
{
    return isReady() && d->synth.hasSoundFont();
}

bool Mmc::isSoundFont(const QString& path)
{
    return Synth::isSoundFont(QFile::encodeName(path));
}

QString Mmc::outputName() const
{
    if (d->manual)
        return d->manual->name();
    return isReady() && d->output ? d->output->name() : QString();
}

const std::vector<float>& Mmc::renderedSamples() const
{
    static const std::vector<float> none;
    return d->manual ? d->manual->samples() : none;
}

int Mmc::activeVoiceCount() const
{
    if (!d->manual || !isReady() || !d->synth.isValid())
        return 0;
    return fluid_synth_get_active_voice_count(d->synth.synth());
}

int Mmc::channelProgram(int channel) const
{
    int font = 0, bank = 0, program = 0;
    if (!d->manual || !isReady() ||
        fluid_synth_get_program(d->synth.synth(), channel, &font, &bank, &program) != FLUID_OK)
        return -1;
    return program;
}

int Mmc::channelBank(int channel) const
{
    int font = 0, bank = 0, program = 0;
    if (!d->manual || !isReady() ||
        fluid_synth_get_program(d->synth.synth(), channel, &font, &bank, &program) != FLUID_OK)
        return -1;
    return bank;
}

int Mmc::channelController(int channel, int controller) const
{
    int value = 0;
    if (!d->manual || !isReady() ||
        fluid_synth_get_cc(d->synth.synth(), channel, controller, &value) != FLUID_OK)
        return -1;
    return value;
}

int Mmc::channelPitchBend(int channel) const
{
    int value = 0;
    if (!d->manual || !isReady() ||
        fluid_synth_get_pitch_bend(d->synth.synth(), channel, &value) != FLUID_OK)
        return -1;
    return value;
}
