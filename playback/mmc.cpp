#include "mmc.h"

#include "audiooutput.h"
#include "handles.h"
#include "limiter.h"
#include "logging.h"
#include "loudness.h"
#include "loudnesskeeper.h"
#include "outputkeeper.h"
#include "presetpinner.h"
#include "sequencer.h"
#include "smf.h"
#include "soundfontfiles.h"
#include "synth.h"
#include "trackreader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <limits>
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
// goes on answering; a smaller one takes the window's thread some 20 ms at most. Reading on the
// window's thread is the quicker start (about 6 ms for a dense 1 MB file, against 12 ms through
// the reader's thread and the window's event loop), so only files that would stall the window
// go to the thread.
constexpr int64_t ReadOnThreadAbove = int64_t(4) << 20;

// The next track is read ahead only up to this size: held beside the open one, a prepared track
// takes some 11 times its file's size (a 30 MB file's, 330 MB). A larger one is read as it
// opens, on the reader's thread, and starts once it has been read; its loudness is measured
// from then on, from the device's own track, rather than from a copy parsed ahead for it. Most
// MIDI files are tens of kB; at this size a dense file's track read ahead takes some 22 MB.
constexpr int64_t ReadAheadUpTo = int64_t(2) << 20;

int64_t fileSize(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return st.st_size;
}

} // namespace

struct Mmc::Impl
{
    explicit Impl(Mmc* owner, const Options& o)
        : q(owner), options(o), evenLoudness(o.evenLoudness), loudness(o.loudnessCache)
    {
        sequencer.attachLimiter(&limiter);
    }

    // The device's thread: loads the SoundFont, then serves the output.
    void run();
    void loadSoundFont();

    // Window's thread.
    void report()
    {
        dropUnsoundable();
        followKey();
        Q_EMIT q->StatusReport();
    }
    void followKey();
    void dropUnsoundable();
    void open();
    std::shared_ptr<const Track> takeReadAhead();
    void adopt(std::shared_ptr<const Track> t, FileRead read = {});
    void trackRead(TrackReader::Done done);
    void play();
    void pause();
    void resume();
    void close();
    int64_t frameNow() const;
    void startPinner();
    void updateWanted();
    void released();
    double trackGainDb() const;
    void loudnessKnown(const QByteArray& path);
    bool ended() const { return played && (empty || sequencer.endedSeq() == seq); }

    Mmc* q;
    const Options options;

    bool evenLoudness = true;
    double volume = 1.0;
    LoudnessKeeper loudness; // the tracks' figures, measured on a thread of its own

    // Declared in the order of building; torn down in reverse: the outputs, the pinner, the
    // sequencer, the limiter, the synth.
    Synth synth;
    TruePeakLimiter limiter{Synth::SampleRate};
    Sequencer sequencer;
    PresetPinner pinner{synth, sequencer};
    OutputKeeper keeper{sequencer, OutputGraceMs, [this] { released(); }};
    std::unique_ptr<ManualClock> manual; // the test clock, instead of the keeper's output

    std::thread thread; // the device's
    std::atomic<bool> ready{false};
    std::mutex readyMutex;
    std::condition_variable readyChanged;

    // Window's thread.
    QByteArray fileName;
    qint32 from = 0;
    std::shared_ptr<const Track> track; // the open track
    const Track* digestOf = nullptr;    // the track whose file `digest` is of
    QByteArray digest;
    std::shared_ptr<TrackReader> reader; // made at the first file read on its thread
    uint64_t reading = 0;                // the id of the file being read for "Open"; 0: none
    uint64_t readsAsked = 0;
    // The next track, read and made ready ahead on a thread of its own, so that its "Open"
    // finds it ready.
    struct ReadAhead
    {
        std::mutex mutex;
        std::condition_variable delivered;
        TrackReader::Done done;           // the last one read
        std::atomic<bool> measure{false}; // its loudness is wanted
    };
    const std::shared_ptr<ReadAhead> ahead = std::make_shared<ReadAhead>();
    std::shared_ptr<TrackReader> aheadReader; // made at the first read ahead
    QByteArray aheadPath;                     // the file asked for last
    uint64_t aheadAsked = 0;
    uint64_t presetTicket = 0; // what its "Play" waits for (PresetPinner::prepare)
    bool played = false;       // "Play" since "Open"
    bool empty = false;        // the open track has no time in it: played, it has ended
    bool paused = false;       // held at pausedFrame since "Pause"
    int64_t pausedFrame = 0;
    uint64_t seq = 0;         // the last request made
    int64_t startFrame = 0;   // where the last "Play" starts
    bool outputAsked = false; // setOutputWanted
    UniqueFd endFd;           // the render thread's word that a track has ended
    int key = 0;              // the singer's key as it sounds, and the tempo as last set
    int tempo = 100;
    int keyAsked = 0;       // the key as last set
    int keyComing = 0;      // the key the sequencer takes once keyTicket's pins are in
    uint64_t keyTicket = 0; // 0: none
    bool adopting = false;  // trackRead() is being told: its key comes with its pins
    QTimer* reportTimer = nullptr;
    QSocketNotifier* endNotifier = nullptr;
    int framesToReport = 0;
    uint64_t reportedEnd = 0;
};

void Mmc::Impl::run()
{
    loadSoundFont();
    if (!manual)
        keeper.serve(options.output == Output::Auto && synth.hasSoundFont() ? synth.synth()
                                                                            : nullptr);
}

void Mmc::Impl::loadSoundFont()
{
    QByteArray loaded;
    if (options.output != Output::Silent && synth.isValid() && options.soundFont != NoSoundFont) {
        const QByteArray path = options.soundFont.isEmpty() ? SoundFontFiles::findDefault()
                                                            : QFile::encodeName(options.soundFont);
        QString error;
        if (path.isEmpty()) {
            QByteArrayList looked;
            for (const QByteArray& p : SoundFontFiles::defaultPaths())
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
    loudness.setSoundFont(loaded);
    if (manual)
        sequencer.attachSynth(synth.synth());
    startPinner();
    {
        std::lock_guard lock(readyMutex);
        ready.store(true, std::memory_order_release);
    }
    readyChanged.notify_all();
}

// The output is wanted while its owner asks for it or a track is open; the timed reports
// come while it is, and for the grace after, until the output closes.
void Mmc::Impl::updateWanted()
{
    const bool wanted = outputAsked || track || reading;
    // At rest: the presets of the tracks played go once their voices have ended.
    if (!wanted)
        pinner.rest(seq);
    if (manual)
        return;
    if (wanted && !reportTimer->isActive())
        reportTimer->start();
    keeper.setWanted(wanted);
}

// The grace has passed: the output is about to close.
void Mmc::Impl::released()
{
    reportTimer->stop();
    sequencer.collect();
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

// A big file is read on the reader's thread: meanwhile the device has no track to sound (what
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
    if (std::shared_ptr<const Track> t = takeReadAhead()) {
        adopt(std::move(t));
        return;
    }
    // One that is too large to be taken is refused at once.
    const int64_t size = fileSize(fileName);
    if (size > ReadOnThreadAbove && size <= smf::MaxFileSize) {
        if (!reader) {
            // The device quits the reader as it goes: while a call comes, the device is there.
            // The call is dropped should the device go before it is taken.
            reader = std::make_shared<TrackReader>(
                Synth::SampleRate, [owner = q](TrackReader::Done done) {
                    QMetaObject::invokeMethod(
                        owner, [owner, done] { owner->d->trackRead(done); }, Qt::QueuedConnection);
                });
        }
        reading = ++readsAsked;
        reader->ask(reading, fileName);
        updateWanted();
        return;
    }
    smf::LoadError why = smf::LoadError::None;
    FileRead read;
    std::optional<smf::Song> song = readSong(fileName, read, why);
    if (!song) {
        qCInfo(lcFile, "cannot play %s: %s", qPrintable(printablePath(fileName)),
               smf::describe(why));
        return;
    }
    adopt(Track::prepare(std::move(*song), Synth::SampleRate), std::move(read));
}

// The track read ahead for the file to open, unless the file has changed since; null when
// there is none. A file that failed to read ahead is read again, to say why in its turn.
std::shared_ptr<const Track> Mmc::Impl::takeReadAhead()
{
    if (!aheadReader || fileName != aheadPath)
        return nullptr;
    aheadReader->cancel(); // a read still under way is of no more use
    aheadPath.clear();
    TrackReader::Done done;
    {
        std::lock_guard lock(ahead->mutex);
        if (ahead->done.path != fileName)
            return nullptr;
        done = std::move(ahead->done);
        ahead->done = {};
    }
    if (!done.track || !(done.file.stamp == FileStamp::of(fileName)))
        return nullptr;
    return std::move(done.track);
}

void Mmc::Impl::trackRead(TrackReader::Done done)
{
    if (done.id != reading)
        return;
    reading = 0;
    if (!done.track) {
        qCInfo(lcFile, "cannot play %s: %s", qPrintable(printablePath(done.path)),
               smf::describe(done.why));
        played = false;
        paused = false;
        updateWanted();
        return;
    }
    adopt(std::move(done.track), std::move(done.file));
}

// The track read for "Open" becomes the open one; a "Play" that came while it was read plays it.
// Its loudness is measured from `read`, the file as it was read for it, when that is given.
void Mmc::Impl::adopt(std::shared_ptr<const Track> t, FileRead read)
{
    track = std::move(t);
    digestOf = nullptr; // a new track may stand where the last one stood
    adopting = true;
    Q_EMIT q->trackRead();
    adopting = false;
    empty = track->endFrame == 0;
    if (empty)
        qCInfo(lcFile, "nothing to play in %s: it lasts no time",
               qPrintable(printablePath(fileName)));
    // In the key asked for from its first note: the track waits for its zones in that key.
    presetTicket = empty ? 0 : pinner.prepare(track, keyAsked);
    if (empty)
        pinner.setKey(keyAsked, false);
    keyComing = keyAsked;
    keyTicket = 0;
    if (key != keyAsked) {
        key = keyAsked;
        Q_EMIT q->keyTempoChanged();
    }
    if (paused)
        pausedFrame = startFrame;
    if (evenLoudness && !empty)
        loudness.request(fileName, track, true, std::move(read));
    seq = sequencer.submit(track, played && !paused && !empty, startFrame, presetTicket,
                           trackGainDb());
    updateWanted();
    if (!manual)
        keeper.retryNow();
    Q_EMIT q->trackOpened();
}

void Mmc::Impl::play()
{
    if (!track && !reading)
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
    seq = sequencer.submit(track, !empty, startFrame, presetTicket, trackGainDb());
}

// The open track's gain: to the target loudness once its figure is known, at the first
// estimate's until then; 0 dB with even loudness off.
double Mmc::Impl::trackGainDb() const
{
    if (!evenLoudness)
        return 0;
    if (const std::optional<double> known = loudness.knownGainDb(fileName))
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
    if (reading && played && !paused) {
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
        seq = sequencer.submit(track, true, startFrame, presetTicket, trackGainDb());
}

// Where the played track is: until the render thread has taken the last request, where
// that request starts.
int64_t Mmc::Impl::frameNow() const
{
    if (paused)
        return pausedFrame;
    return sequencer.takenSeq() == seq ? sequencer.positionFrame() : startFrame;
}

// The key the controls show is the one that sounds: a key whose zones were still to be pinned
// is told once the sequencer takes it, and one that could not be pinned goes back.
void Mmc::Impl::followKey()
{
    if (keyTicket && sequencer.presetsUnusable(keyTicket)) {
        keyTicket = 0;
        keyAsked = key;
        keyComing = key;
        qCInfo(lcSound, "the key stays at %d: the instruments of another key cannot be read", key);
        keyTicket = pinner.setKey(key, track && !empty);
        Q_EMIT q->keyTempoChanged();
        return;
    }
    if (!sequencer.presetsReady(keyTicket))
        return;
    keyTicket = 0;
    if (keyComing == key)
        return;
    key = keyComing;
    Q_EMIT q->keyTempoChanged();
}

// A played track whose instruments cannot be read never sounds: it is closed as a file that
// cannot be opened would be, and the jukebox moves on.
void Mmc::Impl::dropUnsoundable()
{
    if (!track || !played || !presetTicket || !sequencer.presetsUnusable(presetTicket))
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
    if (reading) {
        reading = 0;
        played = false;
        paused = false;
        reader->cancel();
        updateWanted();
    }
    if (!track)
        return;
    track.reset();
    digestOf = nullptr;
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
        d->manual = std::make_unique<ManualClock>(d->sequencer, d->synth.synth());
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
        d->reportTimer = new QTimer(this);
        d->reportTimer->setTimerType(Qt::PreciseTimer);
        d->reportTimer->setInterval(ReportIntervalMs);
        connect(d->reportTimer, &QTimer::timeout, this, [this] {
            d->sequencer.collect();
            d->report();
        });
        // Should JACK be tried, it must not start a server of its own.
        if (options.output == Output::Auto && !qEnvironmentVariableIsSet("JACK_NO_START_SERVER"))
            qputenv("JACK_NO_START_SERVER", "1");
    }
    // Posted on: the device may be gone by the time the news comes, and it is then dropped.
    d->loudness.setOnKnown([owner = this](const QByteArray& path) {
        QMetaObject::invokeMethod(
            owner, [owner, path] { owner->d->loudnessKnown(path); }, Qt::QueuedConnection);
    });
    d->thread = std::thread([impl = d.get()] { impl->run(); });
}

Mmc::~Mmc()
{
    d->keeper.quit();
    d->synth.abandonLoad(); // a load or a pin under way ends at its next read
    if (d->reader)
        d->reader->quit();
    if (d->aheadReader)
        d->aheadReader->quit();
    if (d->thread.joinable())
        d->thread.join();
    d->manual.reset(); // before anything it uses goes
}

void Mmc::setTimeFormat(qint32 /*format*/) {}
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
    if (!d->track && d->reading)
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
    return d->reading != 0;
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
    // The position is already that of the frame leaving the limiter: what is left is the
    // output's own buffer.
    return d->keeper.latencyFrames() * 1000 / Synth::SampleRate;
}

static_assert(Mmc::MinKey == KeyShift::MinKey && Mmc::MaxKey == KeyShift::MaxKey);
static_assert(Mmc::MinTempo == Sequencer::MinTempo && Mmc::MaxTempo == Sequencer::MaxTempo);

void Mmc::setKey(int semitones)
{
    semitones = std::clamp(semitones, MinKey, MaxKey);
    if (semitones == d->keyAsked)
        return;
    d->keyAsked = semitones;
    if (d->adopting) {
        // The track read is prepared in it, and sounds in it from its first note.
        d->key = semitones;
        d->keyComing = semitones;
        Q_EMIT keyTempoChanged();
        return;
    }
    d->keyComing = semitones;
    d->keyTicket = d->pinner.setKey(semitones, d->track && !d->empty);
    d->followKey();
}

int Mmc::key() const
{
    return d->key;
}

int Mmc::keyAsked() const
{
    return d->keyAsked;
}

void Mmc::setTempo(int percent)
{
    percent = std::clamp(percent, MinTempo, MaxTempo);
    if (percent == d->tempo)
        return;
    d->tempo = percent;
    d->sequencer.setTempo(percent);
    Q_EMIT keyTempoChanged();
}

int Mmc::tempo() const
{
    return d->tempo;
}

qint32 Mmc::heardPosition() const
{
    return qint32(Position() - int64_t(outputLatencyMs()) * d->tempo / 100);
}

int Mmc::wallMs(qint64 songMs) const
{
    return int(std::clamp<qint64>(songMs * 100 / d->tempo, 0, std::numeric_limits<int>::max()));
}

// Read again from the file and hashed only when asked for (the singer's memory asks only
// once it keeps a song), so that no track's start waits for it.
QByteArray Mmc::contentDigest() const
{
    if (!d->track)
        return {};
    if (d->digestOf != d->track.get()) {
        d->digestOf = d->track.get();
        d->digest.clear();
        // Without blocking on something that is no longer a regular file in its place.
        const UniqueFd fd(::open(d->fileName.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        QFile file;
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= smf::MaxFileSize &&
            file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            QCryptographicHash hash(QCryptographicHash::Blake2b_256);
            if (hash.addData(&file))
                d->digest = hash.result();
        }
    }
    return d->digest;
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
            d->followKey();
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
    return SoundFontFiles::isSoundFont(QFile::encodeName(path), why);
}

QString Mmc::outputName() const
{
    if (d->manual)
        return d->manual->name();
    return d->keeper.name();
}

void Mmc::setOutputWanted(bool wanted)
{
    d->outputAsked = wanted;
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
        d->loudness.request(d->fileName, d->track, true);
    d->limiter.setGainDb(d->trackGainDb());
}

bool Mmc::evenLoudness() const
{
    return d->evenLoudness;
}

void Mmc::prepare(const QByteArray& path)
{
    {
        // What was read ahead before is not wanted any more: its memory goes now.
        std::lock_guard lock(d->ahead->mutex);
        d->ahead->done = {};
    }
    if (fileSize(path) > ReadAheadUpTo) {
        if (d->aheadReader)
            d->aheadReader->cancel();
        d->aheadPath.clear();
        return;
    }
    if (!d->aheadReader) {
        // The device quits the reader as it goes: while a call comes, the keeper is there. The
        // loudness is measured from what was read, with no second read or parse of the file.
        d->aheadReader = std::make_shared<TrackReader>(
            Synth::SampleRate, [ahead = d->ahead, keeper = &d->loudness](TrackReader::Done done) {
                if (done.track && ahead->measure.load(std::memory_order_relaxed))
                    keeper->request(done.path, done.track, false, done.file);
                done.file.bytes.reset();
                {
                    std::lock_guard lock(ahead->mutex);
                    ahead->done = std::move(done);
                }
                ahead->delivered.notify_all();
            });
    }
    d->ahead->measure.store(d->evenLoudness, std::memory_order_relaxed);
    d->aheadPath = path;
    d->aheadReader->ask(++d->aheadAsked, path);
}

bool Mmc::waitForReadAhead(int timeoutMs)
{
    std::unique_lock lock(d->ahead->mutex);
    return d->ahead->delivered.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return d->aheadPath.isEmpty() || d->ahead->done.id == d->aheadAsked;
    });
}

bool Mmc::waitForLoudness(int timeoutMs)
{
    return d->loudness.waitIdle(timeoutMs);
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
    return d->manual && isReady() ? d->manual.get() : nullptr;
}
