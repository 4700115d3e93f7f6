#include "loudnesskeeper.h"

#include "fluidlog.h"
#include "logging.h"
#include "loudness.h"
#include "loudnesscache.h"
#include "realtime.h"
#include "sequencer.h"

#include <QHash>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

// Figures kept in memory at most; the cache on disk holds every one.
constexpr qsizetype KnownInMemory = 4096;

// A job that waits holds only what the device holds anyway: the device's track while it
// is still there, and the bytes of a file read ahead (a few MB at most).
struct Job
{
    QByteArray path;
    std::weak_ptr<const Track> track;
    FileRead read;
};

} // namespace

struct LoudnessKeeper::State
{
    mutable std::mutex mutex;
    mutable std::condition_variable wake;
    mutable std::condition_variable idle;
    std::stop_source stop;
    QString cachePath;
    std::optional<QByteArray> soundFont; // unset until the device has loaded its own
    std::deque<Job> jobs;
    QByteArray measuring; // the path of the job under way
    bool busy = false;
    bool started = false;
    struct Known
    {
        FileStamp stamp; // the file as it was when it was measured
        double gainDb = 0;
    };
    QHash<QByteArray, Known> known;
    std::function<void(const QByteArray&)> onKnown;

    static void run(std::shared_ptr<State> self);
    std::optional<double> measure(Job& job, const QByteArray& font,
                                  std::unique_ptr<LoudnessAnalysis>& analysis,
                                  std::unique_ptr<LoudnessCache>& cache);
};

LoudnessKeeper::LoudnessKeeper(QString cachePath) : d(std::make_shared<State>())
{
    d->cachePath = std::move(cachePath);
}

LoudnessKeeper::~LoudnessKeeper()
{
    std::lock_guard lock(d->mutex);
    d->stop.request_stop();
    d->onKnown = nullptr;
    d->jobs.clear();
    d->wake.notify_all();
}

void LoudnessKeeper::setSoundFont(const QByteArray& path)
{
    std::lock_guard lock(d->mutex);
    d->soundFont = path;
    d->wake.notify_all();
}

void LoudnessKeeper::setOnKnown(std::function<void(const QByteArray&)> onKnown)
{
    std::lock_guard lock(d->mutex);
    d->onKnown = std::move(onKnown);
}

std::optional<double> LoudnessKeeper::knownGainDb(const QByteArray& path) const
{
    const FileStamp now = FileStamp::of(path);
    std::lock_guard lock(d->mutex);
    const auto it = d->known.constFind(path);
    if (it == d->known.constEnd() || !(it->stamp == now))
        return std::nullopt;
    return it->gainDb;
}

void LoudnessKeeper::request(const QByteArray& path, std::shared_ptr<const Track> track, bool first,
                             FileRead read)
{
    if (knownGainDb(path))
        return;
    std::deque<Job> dropped; // their bytes go once the lock is released
    std::lock_guard lock(d->mutex);
    if (d->busy && d->measuring == path)
        return;
    Job job{path, track, std::move(read)};
    for (auto it = d->jobs.begin(); it != d->jobs.end(); ++it) {
        if (it->path == path) {
            if (!first)
                return;
            // What was read for it before still serves.
            if (!job.read.bytes)
                job.read = std::move(it->read);
            dropped.push_back(std::move(*it));
            d->jobs.erase(it);
            break;
        }
    }
    if (first)
        d->jobs.push_front(std::move(job));
    else
        d->jobs.push_back(std::move(job));
    // Only the few tracks about to play are worth measuring now.
    constexpr size_t MostWaiting = 4;
    while (d->jobs.size() > MostWaiting) {
        dropped.push_back(std::move(d->jobs.back()));
        d->jobs.pop_back();
    }
    if (!d->started) {
        d->started = true;
        std::thread(State::run, d).detach();
    }
    d->wake.notify_all();
}

bool LoudnessKeeper::waitIdle(int timeoutMs) const
{
    std::unique_lock lock(d->mutex);
    return d->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !d->busy && (d->jobs.empty() || (d->soundFont && d->soundFont->isEmpty()));
    });
}

void LoudnessKeeper::State::run(std::shared_ptr<State> self)
{
    // The measuring and the cache's writing take only what the sound and the window leave.
    ThreadPriority::makeIdle();
    // What FluidSynth says of a SoundFont the device has said already; a failure here is one
    // line of this thread's own.
    FluidLog::quietThisThread();

    std::unique_ptr<LoudnessAnalysis> analysis;
    std::unique_ptr<LoudnessCache> cache;
    std::unique_lock lock(self->mutex);
    const std::stop_token stop = self->stop.get_token();
    while (!stop.stop_requested()) {
        // Without a SoundFont nothing is measured: the tracks keep the first estimate.
        if (self->jobs.empty() || !self->soundFont || self->soundFont->isEmpty()) {
            self->busy = false;
            self->idle.notify_all();
            self->wake.wait(lock);
            continue;
        }
        Job job = std::move(self->jobs.front());
        self->jobs.pop_front();
        self->busy = true;
        self->measuring = job.path;
        const QByteArray font = *self->soundFont;
        lock.unlock();
        // The cache comes first; the analysis, with a synth of its own, only for a song it does
        // not know, so that a known song adds nothing to what the device holds as it starts.
        if (!cache && self->cachePath != QLatin1String("none"))
            cache = std::make_unique<LoudnessCache>(
                self->cachePath.isEmpty() ? LoudnessCache::defaultPath() : self->cachePath,
                LoudnessAnalysis::cacheContext(font, LoudnessAnalysis::Options{}));
        const std::optional<double> gain = self->measure(job, font, analysis, cache);
        const Known figure{job.read.stamp, gain.value_or(0)};
        job.track.reset();
        job.read.bytes.reset();
        // What a song's render left free in this thread's heap goes back to the system, so
        // that an evening of songs does not grow the program.
        ::malloc_trim(0);
        lock.lock();
        self->measuring.clear();
        if (gain && !stop.stop_requested()) {
            // The figures of a whole library stay on disk; in memory, the last few thousand.
            if (self->known.size() >= KnownInMemory)
                self->known.clear();
            self->known.insert(job.path, figure);
            if (self->onKnown)
                self->onKnown(job.path);
        }
    }
    self->busy = false;
    self->idle.notify_all();
}

// Reads the file unless its bytes came with the job (job.read then holds them and the stamp
// taken before they were read).
std::optional<double> LoudnessKeeper::State::measure(Job& job, const QByteArray& font,
                                                     std::unique_ptr<LoudnessAnalysis>& analysis,
                                                     std::unique_ptr<LoudnessCache>& cache)
{
    if (!job.read.bytes) {
        job.read.stamp = FileStamp::of(job.path);
        std::optional<std::vector<uint8_t>> bytes = smf::readFile(job.path);
        if (!bytes)
            return std::nullopt;
        job.read.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    }
    const std::vector<uint8_t>& bytes = *job.read.bytes;
    const QByteArray key =
        cache ? cache->keyOf(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                     qsizetype(bytes.size())))
              : QByteArray();
    LoudnessAnalysis::Result result;
    if (cache) {
        if (const std::optional<LoudnessCache::Entry> entry = cache->find(key)) {
            result.outcome = LoudnessAnalysis::Outcome::Complete;
            result.lufs = entry->lufs;
            result.peakDb = entry->peakDb;
            return result.gainDb();
        }
    }
    if (!analysis) {
        analysis = std::make_unique<LoudnessAnalysis>(font, LoudnessAnalysis::Options{});
        if (!analysis->isValid())
            qCInfo(lcSound, "track loudness cannot be measured: %s", qPrintable(analysis->error()));
    }
    if (!analysis->isValid())
        return LoudnessAnalysis::gainDb(LoudnessAnalysis::FirstEstimateLufs);
    // The device's track is rendered as it is; a file no longer open is parsed again.
    if (const std::shared_ptr<const Track> track = job.track.lock()) {
        result = analysis->analyse(track, stop.get_token());
    } else {
        const std::optional<smf::Song> song = smf::parse(bytes);
        if (!song) // it cannot play either: no figure is needed
            return std::nullopt;
        result = analysis->analyse(*song, stop.get_token());
    }
    if (result.outcome == LoudnessAnalysis::Outcome::Stopped)
        return std::nullopt;
    if (result.outcome == LoudnessAnalysis::Outcome::OverBudget)
        qCInfo(lcSound, "%s measured in part (%.0f of %.0f s) within the time allowed",
               qPrintable(printablePath(job.path)), result.analysedSeconds, result.songSeconds);
    // A figure is kept, even that of a part: a long file is not measured again at every play.
    if (cache && result.hasFigure())
        cache->store(key, {result.lufs, result.peakDb});
    return result.gainDb();
}
