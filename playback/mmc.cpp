#include "mmc.h"

#include "audiooutput.h"
#include "limiter.h"
#include "logging.h"
#include "loudness.h"
#include "loudnesskeeper.h"
#include "sequencer.h"
#include "smf.h"
#include "synth.h"
#include "uniquefd.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/stat.h>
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

// A file larger than this is read and made ready on a thread of its own, so that the window
// goes on answering; a smaller one takes the window's thread a few milliseconds at most.
constexpr int64_t ReadOnThreadAbove = int64_t(1) << 20;

int64_t fileSize(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return st.st_size;
}

// Reads and makes ready one file at a time, the newest asked for; a file asked for and then
// no longer wanted before its turn is skipped. The thread keeps only this state alive, so that
// the device need not wait for a read under way when it goes: the thread ends after it.
struct Loader
{
    struct Done
    {
        uint64_t id = 0;
        QByteArray path;
        std::shared_ptr<const Track> track; // null: see why
        smf::LoadError why = smf::LoadError::None;
    };

    std::mutex mutex;
    std::condition_variable wake;
    uint64_t wanted = 0; // the id of the newest file asked for; 0: none
    QByteArray path;
    bool quit = false;
    bool started = false;
    // Where results go, on the owner's thread; cleared as the owner goes.
    std::function<void(Done)> deliver;

    static void run(std::shared_ptr<Loader> self)
    {
        std::unique_lock lock(self->mutex);
        uint64_t done = 0;
        while (!self->quit) {
            if (self->wanted == 0 || self->wanted == done) {
                self->wake.wait(lock);
                continue;
            }
            Done result;
            result.id = self->wanted;
            result.path = self->path;
            done = result.id;
            lock.unlock();
            std::optional<smf::Song> song = smf::load(result.path, &result.why);
            lock.lock();
            if (song && self->wanted == result.id && !self->quit) {
                lock.unlock();
                result.track = Track::prepare(std::move(*song), Synth::SampleRate);
                lock.lock();
            }
            if (self->wanted == result.id && self->deliver)
                self->deliver(std::move(result));
        }
    }
};

} // namespace

struct Mmc::Impl
{
    explicit Impl(Mmc* owner, const Options& o)
        : q(owner), options(o), evenLoudness(o.evenLoudness), keeper(o.loudnessCache)
    {
        sequencer.attachLimiter(&limiter);
    }

    // The device's thread: loads the SoundFont, then opens and closes the output.
    void run();
    void load();
    void serveOutput();
    void openOutput(bool lost);
    void closeOutput();
    void publishOutput();

    // Window's thread.
    void report()
    {
        dropUnsoundable();
        Q_EMIT q->StatusReport();
    }
    void dropUnsoundable();
    void open();
    void adopt(std::shared_ptr<const Track> t);
    void loaded(Loader::Done done);
    void play();
    void pause();
    void resume();
    void close();
    int64_t frameNow() const;
    void startPinner();
    void updateWanted();
    void tellDeviceThread(bool wanted, bool retry);
    double trackGainDb() const;
    void loudnessKnown(const QByteArray& path);
    bool ended() const { return played && (empty || sequencer.endedSeq() == seq); }

    Mmc* q;
    const Options options;

    bool evenLoudness = true;
    double volume = 1.0;
    LoudnessKeeper keeper;

    // Declared in the order of building; torn down in reverse: output, sequencer, limiter,
    // synth.
    Synth synth;
    TruePeakLimiter limiter{Synth::SampleRate};
    Sequencer sequencer;
    PresetPinner pinner{synth, sequencer};
    std::unique_ptr<AudioOutput> output; // the device's thread's (the manual clock: the window's)
    ManualClock* manual = nullptr;

    std::thread thread;
    std::atomic<bool> ready{false};
    std::mutex readyMutex;
    std::condition_variable readyChanged;

    // Between the window's thread and the device's thread.
    std::mutex outputMutex;
    std::condition_variable outputRequest;
    bool outputWanted = false;
    bool retryOutput = false; // a track has changed: try the real output again now
    bool quitting = false;
    std::atomic<bool> quitNow{false}; // cuts an output's opening short
    QString outputName;               // of the output in use, for the window's thread
    int outputLatencyFrames = 0;

    // The device's thread.
    bool fallback = false; // on the silent clock because the real output was lost or failed
    bool failing = false;  // the last try to open a real output failed, and was said

    // Window's thread.
    QByteArray fileName;
    qint32 timeFormat = 0;
    qint32 from = 0;
    std::shared_ptr<const Track> track; // the open track
    std::shared_ptr<Loader> loader;     // made at the first file read on its thread
    uint64_t loading = 0;               // the file being read for "Open"; 0: none
    uint64_t loads = 0;
    uint64_t presets = 0; // what its "Play" waits for (PresetPinner::prepare)
    bool played = false;  // "Play" since "Open"
    bool empty = false;   // the open track has no time in it: played, it has ended
    bool paused = false;  // held at pausedFrame since "Pause"
    int64_t pausedFrame = 0;
    uint64_t seq = 0;       // the last request made
    int64_t startFrame = 0; // where the last "Play" starts
    bool running = false;   // the jukebox runs
    bool wanted = false;    // as last told to the device's thread
    UniqueFd endFd;         // the render thread's word that a track has ended
    QTimer* timer = nullptr;
    QTimer* grace = nullptr;
    QSocketNotifier* endNotifier = nullptr;
    int framesToReport = 0;
    uint64_t reportedEnd = 0;
};

void Mmc::Impl::run()
{
    load();
    if (!manual)
        serveOutput();
}

void Mmc::Impl::load()
{
    QByteArray loaded;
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
            if (!error.isEmpty()) // empty: abandoned, as the program quits
                qCWarning(lcSound, "%s; playing silently", qPrintable(error));
        } else {
            qCInfo(lcSound, "SoundFont %s loaded", qPrintable(printablePath(path)));
            loaded = path;
        }
    }
    keeper.setSoundFont(loaded);
    if (manual)
        sequencer.attachSynth(synth.synth());
    startPinner();
    {
        std::lock_guard lock(readyMutex);
        ready.store(true, std::memory_order_release);
    }
    readyChanged.notify_all();
}

// Opens the output while it is wanted and closes it when it is not. A real output that stops
// rendering (FluidSynth's driver thread ends for good when the audio server goes away) gives
// way to the silent clock, so the jukebox goes on; while on the silent clock for that reason,
// or because no real output opened, the real one is tried again at every track change and
// every second (a try that fails costs a millisecond or so).
void Mmc::Impl::serveOutput()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto RetryInterval = std::chrono::seconds(1);
    // A driver calls for a period every 12 ms; the silent clock takes over from the last one,
    // so finding out costs the track no time, only a moment's stillness. A new PulseAudio
    // stream stops for up to two seconds after its first few periods: a stream is watched this
    // closely only once it has played a while.
    constexpr auto StallLimit = std::chrono::milliseconds(200);
    constexpr auto StartStallLimit = std::chrono::seconds(3);
    constexpr uint64_t SteadyPeriods = 32;
    constexpr auto WatchInterval = std::chrono::milliseconds(50);
    auto nextTry = Clock::now();
    uint64_t periods = 0;
    auto lastPeriod = Clock::now();

    std::unique_lock lock(outputMutex);
    while (!quitting) {
        const auto now = Clock::now();
        if (!outputWanted) {
            if (output) {
                lock.unlock();
                closeOutput();
                lock.lock();
            } else {
                outputRequest.wait(lock);
            }
        } else if (!output || (fallback && (retryOutput || now >= nextTry))) {
            retryOutput = false;
            lock.unlock();
            openOutput(false);
            lock.lock();
            nextTry = Clock::now() + RetryInterval;
            lastPeriod = Clock::now();
            periods = 0;
        } else if (auto* real = dynamic_cast<FluidOutput*>(output.get())) {
            retryOutput = false;
            if (real->periods() != periods) {
                periods = real->periods();
                lastPeriod = now;
            } else if (now - lastPeriod >=
                       (periods >= SteadyPeriods ? StallLimit : StartStallLimit)) {
                lock.unlock();
                openOutput(true);
                lock.lock();
                nextTry = Clock::now() + RetryInterval;
                periods = 0;
                continue;
            }
            outputRequest.wait_for(lock, WatchInterval);
        } else if (fallback) {
            outputRequest.wait_until(lock, nextTry);
        } else {
            outputRequest.wait(lock);
        }
    }
    lock.unlock();
    output.reset();
}

// Onto a real output when the synth can sound, else the silent clock. A failure is said once,
// and not again while the tries that follow fail too.
void Mmc::Impl::openOutput(bool lost)
{
    const bool sounds = options.output == Output::Auto && synth.hasSoundFont();
    const QString before = output ? output->name() : QString();
    // A lost output goes to the silent clock at once: its server is gone or going, and the
    // tries every second bring the sound back.
    const QStringList failed =
        switchOutput(output, sequencer, sounds && !lost ? synth.synth() : nullptr, quitNow);
    fallback = sounds && !dynamic_cast<FluidOutput*>(output.get());
    const QString now = output->name();
    publishOutput();
    if (lost)
        qCWarning(lcSound, "the %s output stopped; playing through %s", qPrintable(before),
                  qPrintable(now));
    else if (fallback && !failing)
        qCWarning(lcSound, "no audio output could be opened (tried %s); playing silently",
                  qPrintable(failed.join(QStringLiteral(", "))));
    else if (now != before)
        qCInfo(lcSound, "playing through %s", qPrintable(now));
    failing = fallback;
}

void Mmc::Impl::closeOutput()
{
    output.reset();
    publishOutput();
    fallback = false;
    qCInfo(lcSound, "audio output closed");
}

void Mmc::Impl::publishOutput()
{
    std::lock_guard lock(outputMutex);
    outputName = output ? output->name() : QString();
    // The limiter delays what a real output plays; nothing is heard from the silent clock.
    outputLatencyFrames =
        !output ? 0
                : output->latencyFrames() +
                      (dynamic_cast<FluidOutput*>(output.get()) ? limiter.latencyFrames() : 0);
}

// The output is wanted while the jukebox runs or a track is open; the timed reports come
// while it is, and for the grace after, until the output closes.
void Mmc::Impl::updateWanted()
{
    if (manual)
        return;
    if (running || track || loading) {
        grace->stop();
        if (!timer->isActive())
            timer->start();
        tellDeviceThread(true, false);
    } else if (wanted && !grace->isActive()) {
        grace->start();
    }
}

void Mmc::Impl::tellDeviceThread(bool want, bool retry)
{
    if (want == wanted && !retry)
        return;
    wanted = want;
    {
        std::lock_guard lock(outputMutex);
        outputWanted = want;
        retryOutput = retryOutput || retry;
    }
    outputRequest.notify_all();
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
        // A real output may open at any Start; while the silent clock plays, the presets are
        // pinned all the same, ready for the output's return.
        pinner.start(options.output == Output::Auto ? PresetPinner::OwnThread : PresetPinner::Off);
}

// A big file is read on the loader's thread: meanwhile the device has no track to sound (what
// played before stops), reads as open (playing once "Play" has come) at position 0 with no
// length, and takes "Play", "Pause" and "Close" as for a track; when the file is ready it plays
// from where "Play" asked, or goes as a file that cannot be opened.
void Mmc::Impl::open()
{
    close();
    played = false;
    paused = false;
    empty = false;
    startFrame = 0;
    // One that is too large to be taken is refused at once.
    const int64_t size = fileSize(fileName);
    if (size > ReadOnThreadAbove && size <= smf::MaxFileSize) {
        if (!loader) {
            loader = std::make_shared<Loader>();
            // Called with the loader's lock held, which the device takes as it goes: the device
            // is there. The call is dropped should the device go before it comes.
            loader->deliver = [owner = q](Loader::Done done) {
                QMetaObject::invokeMethod(
                    owner, [owner, done] { owner->d->loaded(done); }, Qt::QueuedConnection);
            };
        }
        loading = ++loads;
        {
            std::lock_guard lock(loader->mutex);
            loader->wanted = loading;
            loader->path = fileName;
            if (!loader->started) {
                loader->started = true;
                std::thread(Loader::run, loader).detach();
            }
        }
        loader->wake.notify_all();
        updateWanted();
        return;
    }
    smf::LoadError why = smf::LoadError::None;
    std::optional<smf::Song> song = smf::load(fileName, &why);
    if (!song) {
        qCInfo(lcFile, "cannot play %s: %s", qPrintable(printablePath(fileName)),
               smf::describe(why));
        return;
    }
    adopt(Track::prepare(std::move(*song), Synth::SampleRate));
}

void Mmc::Impl::loaded(Loader::Done done)
{
    if (done.id != loading)
        return;
    loading = 0;
    if (!done.track) {
        qCInfo(lcFile, "cannot play %s: %s", qPrintable(printablePath(done.path)),
               smf::describe(done.why));
        played = false;
        paused = false;
        updateWanted();
        return;
    }
    adopt(std::move(done.track));
}

// The track read for "Open" becomes the open one; a "Play" that came while it was read plays it.
void Mmc::Impl::adopt(std::shared_ptr<const Track> t)
{
    track = std::move(t);
    empty = track->endFrame == 0;
    if (empty)
        qCInfo(lcFile, "nothing to play in %s: it lasts no time",
               qPrintable(printablePath(fileName)));
    presets = empty ? 0 : pinner.prepare(track, track->song);
    if (paused)
        pausedFrame = startFrame;
    if (evenLoudness && !empty)
        keeper.request(fileName, track, true);
    seq = sequencer.submit(track, played && !paused && !empty, startFrame, presets, trackGainDb());
    updateWanted();
    if (!manual)
        tellDeviceThread(true, true);
    Q_EMIT q->trackOpened();
}

void Mmc::Impl::play()
{
    if (!track && !loading)
        return;
    // Rounded up, so that Position reads back exactly `from`.
    const int64_t ms = std::max<qint32>(from, 0);
    startFrame = (ms * Synth::SampleRate + 999) / 1000;
    played = true;
    paused = false;
    if (!track)
        return; // plays once it has been read
    // A track with no time in it has been played as soon as it is: it ends at once, with
    // nothing for the render thread to do.
    seq = sequencer.submit(track, !empty, startFrame, presets, trackGainDb());
}

// The open track's gain: to the target loudness once its figure is known, at the first
// estimate's until then; 0 dB with even loudness off.
double Mmc::Impl::trackGainDb() const
{
    if (!evenLoudness)
        return 0;
    if (const std::optional<double> known = keeper.knownGainDb(fileName))
        return *known;
    return LoudnessAnalysis::gainDb(LoudnessAnalysis::FirstEstimateLufs);
}

// A figure that comes while its track is open moves the track there slowly.
void Mmc::Impl::loudnessKnown(const QByteArray& path)
{
    if (track && path == fileName)
        limiter.setGainDb(trackGainDb());
}

// The track is taken off the render thread as "Close" would take it: what sounds fades out
// within the next audio period and the sequencer's time stops, while the output stays open.
void Mmc::Impl::pause()
{
    if (loading && played && !paused) {
        paused = true;
        pausedFrame = startFrame;
        return;
    }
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
    if (track)
        seq = sequencer.submit(track, true, startFrame, presets, trackGainDb());
}

// Where the played track is: until the render thread has taken the last request, where
// that request starts.
int64_t Mmc::Impl::frameNow() const
{
    if (paused)
        return pausedFrame;
    return sequencer.takenSeq() == seq ? sequencer.positionFrame() : startFrame;
}

// A played track whose instruments cannot be read never sounds: it is closed as a file that
// cannot be opened would be, and the jukebox moves on.
void Mmc::Impl::dropUnsoundable()
{
    if (!track || !played || !presets || !sequencer.presetsUnusable(presets))
        return;
    // A SoundFont changed on disk has said so once; each track it cannot serve is then one
    // more track that cannot play, as a file that cannot be opened.
    if (synth.soundFontUnusable())
        qCInfo(lcFile, "cannot play %s: its instruments cannot be read from the SoundFont",
               qPrintable(printablePath(fileName)));
    else
        qCWarning(lcSound, "cannot play %s: its instruments cannot be read from the SoundFont",
                  qPrintable(printablePath(fileName)));
    close();
}

void Mmc::Impl::close()
{
    if (loading) {
        loading = 0;
        played = false;
        paused = false;
        {
            std::lock_guard lock(loader->mutex);
            loader->wanted = 0;
        }
        updateWanted();
    }
    if (!track)
        return;
    track.reset();
    played = false;
    paused = false;
    seq = sequencer.submit(nullptr, false, 0);
    updateWanted();
}

Mmc::Mmc(QObject* parent) : Mmc(Options{}, parent) {}

Mmc::Mmc(const Options& options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, options))
{
    if (options.output == Output::Manual) {
        auto manual = std::make_unique<ManualClock>(d->sequencer, d->synth.synth());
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
        d->timer->setInterval(ReportIntervalMs);
        connect(d->timer, &QTimer::timeout, this, [this] {
            d->sequencer.collect();
            d->report();
        });
        d->grace = new QTimer(this);
        d->grace->setSingleShot(true);
        d->grace->setInterval(OutputGraceMs);
        connect(d->grace, &QTimer::timeout, this, [this] {
            d->timer->stop();
            d->sequencer.collect();
            d->tellDeviceThread(false, false);
        });
        // Should JACK be tried, it must not start a server of its own.
        if (options.output == Output::Auto && !qEnvironmentVariableIsSet("JACK_NO_START_SERVER"))
            qputenv("JACK_NO_START_SERVER", "1");
    }
    // Posted on: the device may be gone by the time the news comes, and it is then dropped.
    d->keeper.setOnKnown([owner = this](const QByteArray& path) {
        QMetaObject::invokeMethod(
            owner, [owner, path] { owner->d->loudnessKnown(path); }, Qt::QueuedConnection);
    });
    d->thread = std::thread([impl = d.get()] { impl->run(); });
}

Mmc::~Mmc()
{
    {
        std::lock_guard lock(d->outputMutex);
        d->quitting = true;
    }
    d->quitNow.store(true);
    d->synth.abandonLoad(); // a load or a pin under way ends at its next read
    d->outputRequest.notify_all();
    if (d->loader) {
        {
            std::lock_guard lock(d->loader->mutex);
            d->loader->quit = true;
            d->loader->deliver = nullptr;
        }
        d->loader->wake.notify_all();
    }
    if (d->thread.joinable())
        d->thread.join();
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
    if (!d->track && d->loading)
        return d->played ? ModePlaying : ModeStopped;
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

bool Mmc::isReading() const
{
    return d->loading != 0;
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
    if (d->manual)
        return 0;
    std::lock_guard lock(d->outputMutex);
    return d->outputLatencyFrames * 1000 / Synth::SampleRate;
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

bool Mmc::isSoundFont(const QString& path, QString* why)
{
    return Synth::isSoundFont(QFile::encodeName(path), why);
}

QString Mmc::outputName() const
{
    if (d->manual)
        return d->manual->name();
    std::lock_guard lock(d->outputMutex);
    return d->outputName;
}

void Mmc::setJukeboxRunning(bool running)
{
    d->running = running;
    d->updateWanted();
}

void Mmc::setEvenLoudness(bool on)
{
    if (d->evenLoudness == on)
        return;
    d->evenLoudness = on;
    if (!d->track)
        return;
    if (on && !d->empty)
        d->keeper.request(d->fileName, d->track, true);
    d->limiter.setGainDb(d->trackGainDb());
}

bool Mmc::evenLoudness() const
{
    return d->evenLoudness;
}

void Mmc::prepare(const QByteArray& path)
{
    if (d->evenLoudness)
        d->keeper.request(path, nullptr, false);
}

bool Mmc::waitForLoudness(int timeoutMs)
{
    return d->keeper.waitIdle(timeoutMs);
}

double Mmc::outputGainDb() const
{
    return d->limiter.gainDb();
}

void Mmc::setVolume(double volume)
{
    d->volume = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
    d->limiter.setVolume(float(d->volume));
}

double Mmc::volume() const
{
    return d->volume;
}

const std::vector<float>& Mmc::renderedSamples() const
{
    static const std::vector<float> none;
    return d->manual ? d->manual->samples() : none;
}

const SynthProbe* Mmc::probe() const
{
    return d->manual && isReady() ? d->manual : nullptr;
}
