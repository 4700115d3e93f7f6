#include "presetpinner.h"

#include "sequencer.h"
#include "synth.h"

#include <algorithm>
#include <chrono>
#include <malloc.h>

namespace {

// Lends asked for in vain before a rest is given up, and how long it waits for the voices to
// end: past the output's grace nothing renders them.
constexpr int RestTries = 5;
constexpr auto RestWait = std::chrono::seconds(3);
// No render for this long: no output is open (a period is some 12 ms).
constexpr auto RenderGap = std::chrono::milliseconds(250);

} // namespace

PresetPinner::~PresetPinner()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void PresetPinner::start(Mode mode)
{
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_mode = mode;
        if (mode == Off) {
            m_jobs.clear();
            m_sequencer.presetsDone(m_tickets);
        }
    }
    if (mode == OwnThread)
        m_thread = std::thread([this] { run(); });
    else if (mode == Inline)
        m_thread = std::thread([this] { runInline(); });
}

uint64_t PresetPinner::prepare(const std::shared_ptr<const Track>& track, int key)
{
    std::unique_lock lock(m_mutex);
    // A copy of what the walk found, not the track: a big one's memory goes as it closes.
    m_open = std::make_shared<const Walk>(track->reach);
    const uint64_t id = ++m_openTrack;
    if (m_started && m_mode == Off) {
        m_key = key;
        m_keyTicket = 0;
        m_sequencer.setKey(key);
        return 0;
    }
    m_restAt = 0; // a track is to play: what is pinned may serve it
    Job job{0, id, m_open, PresetReach::keys(key, KeysAhead), false, {}, false};
    // The SoundFont still loads: the presets are found once it has. A key the sequencer may
    // not play in yet is taken with the track's pins.
    const bool keyReady = key == m_key && m_sequencer.presetsReady(m_keyTicket);
    if (!m_started || !keyReady)
        return queue(std::move(job), key, lock);
    // Looked at without the lock: it holds only if no pin() has begun meanwhile, which might
    // have unpinned some of it.
    const uint64_t runs = m_pinRuns;
    lock.unlock();
    job.set = m_synth.reach().of(*job.walk, job.keys);
    job.planned = true;
    const bool cached = m_synth.pinsCover(job.set);
    lock.lock();
    if (cached && m_jobs.empty() && !m_busy && m_pinRuns == runs && id == m_openTrack) {
        remember(id, job.set);
        lock.unlock();
        if (m_mode == OwnThread)
            m_wake.notify_all(); // a track gone from the recent list is to be let go
        return 0;
    }
    return queue(std::move(job), key, lock);
}

// Under `lock`, which it lets go: `job` waits for the pinner, and the sequencer takes `key`
// once it is done. Returns its ticket. With the manual clock a track's presets are pinned at
// once, a key's at the next work().
uint64_t PresetPinner::queue(Job job, int key, std::unique_lock<std::mutex>& lock)
{
    job.ticket = ++m_tickets;
    const uint64_t ticket = job.ticket;
    const bool now = m_started && m_mode == Inline && !job.key;
    m_jobs.push_back(std::move(job));
    m_key = key;
    m_keyTicket = ticket;
    m_sequencer.setKey(key, ticket);
    lock.unlock();
    if (m_mode == OwnThread)
        m_wake.notify_all();
    else if (now)
        work();
    return ticket;
}

uint64_t PresetPinner::setKey(int key, bool open)
{
    std::unique_lock lock(m_mutex);
    if (!open || !m_open || (m_started && m_mode == Off)) {
        m_key = key;
        m_keyTicket = 0;
        m_sequencer.setKey(key);
        return 0;
    }
    Job job{0, m_openTrack, m_open, PresetReach::keys(key, KeysAhead), true, {}, false};
    if (!m_started) {
        // Nothing sounds before the SoundFont has loaded: the track's pins, made then, take
        // this key's zones too.
        job.ticket = ++m_tickets;
        m_jobs.push_back(std::move(job));
        m_key = key;
        m_keyTicket = 0;
        m_sequencer.setKey(key);
        return 0;
    }
    // At once only while the render thread plays the track prepared last (or none), with the
    // zones of the key pinned, and no pin() under way that might let them go.
    if (m_busy || m_sequencer.takenSeq() != m_sequencer.submittedSeq() ||
        !m_sequencer.presetsReady(m_keyTicket))
        return queue(std::move(job), key, lock);
    const uint64_t runs = m_pinRuns;
    lock.unlock();
    const PresetNotes now = m_synth.reach().of(*job.walk, PresetReach::keys(key));
    job.set = m_synth.reach().of(*job.walk, job.keys);
    job.planned = true;
    const bool sounds = m_synth.pinsCover(now);
    const bool ahead = sounds && m_synth.pinsCover(job.set);
    lock.lock();
    if (!sounds || m_busy || m_pinRuns != runs || job.track != m_openTrack)
        return queue(std::move(job), key, lock);
    // Kept from now on, so that no pin() lets them go while the track is open.
    remember(job.track, job.set);
    m_key = key;
    m_keyTicket = 0;
    m_sequencer.setKey(key);
    if (!ahead) {
        // The keys beside it, in the background.
        job.ticket = ++m_tickets;
        m_jobs.push_back(std::move(job));
        lock.unlock();
        if (m_mode == OwnThread)
            m_wake.notify_all();
    }
    return 0;
}

void PresetPinner::rest(uint64_t seq)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_mode == Off || seq == 0 || m_restAt == seq)
            return;
        m_restAt = seq;
        m_restTries = 0;
        m_restBy = std::chrono::steady_clock::now() + RestWait;
    }
    if (m_mode == OwnThread)
        m_wake.notify_all();
}

// Under m_mutex: the device rests, nothing waits, and every voice of the tracks before has
// ended: nothing the render thread may still sound is let go.
bool PresetPinner::restDue() const
{
    return m_restAt && m_jobs.empty() && m_sequencer.submittedSeq() == m_restAt &&
           m_sequencer.voicesEndedBefore() >= m_restAt;
}

// Under m_mutex: `set` is to stay pinned for the track of `track` (its prepare()), the newest
// one unless the pins asked for a key of a track before.
void PresetPinner::remember(uint64_t track, const PresetNotes& set)
{
    for (Recent& r : m_recent) {
        if (r.track == track) {
            r.set |= set;
            return;
        }
    }
    if (!m_recent.empty() && track < m_recent.front().track)
        return; // gone already
    if (!m_recent.empty() && m_recent.front().set == set) {
        m_recent.front().track = track;
        return;
    }
    m_recent.push_front({track, set});
    if (m_recent.size() > CachedTracks + 1) {
        m_gone.push_back({m_recent.back().set, m_sequencer.submittedSeq()});
        m_recent.pop_back();
    }
}

// Under m_mutex: there are presets to unpin now, or an unpin failed before.
bool PresetPinner::unpinDue() const
{
    return m_unpinDue ||
           (!m_gone.empty() && m_gone.front().submitted < m_sequencer.voicesEndedBefore());
}

// Under m_mutex: what stays pinned besides the tracks waiting. A track gone from the recent
// list may still sound (its last notes fading as the next one opens, or several tracks opened
// before the render thread started any): its presets go only once a request submitted after
// it went has started, whose reset ended every voice before it. Nothing is then freed on the
// render thread, and no note loses its samples while it sounds.
PresetNotes PresetPinner::kept()
{
    const uint64_t ended = m_sequencer.voicesEndedBefore();
    std::erase_if(m_gone, [ended](const Gone& g) { return g.submitted < ended; });
    PresetNotes keep;
    for (const Recent& r : m_recent)
        keep |= r.set;
    for (const Gone& g : m_gone)
        keep |= g.set;
    return keep;
}

void PresetPinner::work()
{
    std::unique_lock lock(m_mutex);
    if (m_mode != Inline || (m_jobs.empty() && !unpinDue() && !restDue()))
        return;
    // On the pinner's thread while this one waits, as the render thread waits for a lend: what
    // FluidSynth allocates then comes from that thread's heap, as in the program, not from
    // among the caller's.
    m_inlineJobs.swap(m_jobs);
    m_inlineDue = true;
    m_wake.notify_all();
    m_inlineDone.wait(lock, [this] { return !m_inlineDue; });
}

void PresetPinner::runInline()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stop || m_inlineDue; });
        if (m_stop)
            break;
        std::vector<Job> jobs;
        jobs.swap(m_inlineJobs);
        lock.unlock();
        pin(std::move(jobs), false);
        lock.lock();
        m_inlineDue = false;
        m_inlineDone.notify_all();
    }
}

void PresetPinner::run()
{
    // Normal priority, not idle: a track waits for its pins, and they are made only while the
    // sound rests (the lend), so they never compete with it.
    std::unique_lock lock(m_mutex);
    uint64_t renders = m_sequencer.renders();       // at the last look
    std::chrono::steady_clock::time_point rendered; // when they were last seen to go on
    while (!m_stop) {
        if (m_jobs.empty()) {
            // Presets left over are unpinned when the render thread rests between tracks; those
            // of tracks gone once a newer one has started; at rest, once the voices of the last
            // track have ended. Looked at again only while the render thread renders: with no
            // output open, no lend can be had, and the next track or rest() wakes this thread.
            const auto now = std::chrono::steady_clock::now();
            if (const uint64_t r = m_sequencer.renders(); r != renders) {
                renders = r;
                rendered = now;
            }
            if ((m_unpinDue || !m_gone.empty() || m_restAt) && now - rendered < RenderGap)
                m_wake.wait_for(lock, std::chrono::milliseconds(m_restAt ? 20 : 100));
            else
                m_wake.wait(lock);
            if (m_stop)
                break;
            if (m_restAt && !restDue() && std::chrono::steady_clock::now() > m_restBy)
                m_restAt = 0;
            // While a track plays or fades no lend is granted: asked for, it would only wait.
            if (m_jobs.empty() && ((!unpinDue() && !restDue()) || !m_sequencer.mayLend()))
                continue;
        }
        std::vector<Job> jobs;
        jobs.swap(m_jobs);
        lock.unlock();
        pin(std::move(jobs), true);
        lock.lock();
    }
}

// Asks the render thread for the synth and waits until it is given, up to `timeoutMs` (< 0:
// until it is given or the pinner stops). False when it was not given.
bool PresetPinner::borrow(int timeoutMs, bool whilePlaying)
{
    m_sequencer.askLend(whilePlaying);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_sequencer.lendGranted()) {
        bool stop = false;
        {
            std::lock_guard lock(m_mutex);
            stop = m_stop;
        }
        if (stop || (timeoutMs >= 0 && std::chrono::steady_clock::now() > until)) {
            if (m_sequencer.withdrawLend())
                return false;
            return true; // granted after all
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void PresetPinner::pin(std::vector<Job> jobs, bool lend)
{
    // The presets of every track waiting, not only the newest: a request the render thread
    // took before a newer one came still waits for its own.
    PresetNotes wanted;
    uint64_t ticket = 0;
    bool any = false;
    bool keysOnly = true; // for tracks already playing: lent while they play
    for (Job& job : jobs) {
        if (!job.planned)
            job.set = m_synth.reach().of(*job.walk, job.keys);
        wanted |= job.set;
        ticket = std::max(ticket, job.ticket);
        any = true;
        keysOnly = keysOnly && job.key;
    }
    PresetNotes keep;
    PinSettling settling;
    bool resting = false;
    uint64_t restAt = 0;
    {
        std::lock_guard lock(m_mutex);
        // At rest the tracks played keep nothing pinned: a Start after it begins with a track
        // of its own choice, whose presets are pinned before it plays.
        resting = !any && restDue();
        if (resting)
            restAt = m_restAt;
        for (const Job& job : jobs)
            remember(job.track, job.set);
        keep = kept();
        // A listing replaced now may sound in the requests up to the newest submitted.
        settling = {m_sequencer.submittedSeq(), m_sequencer.voicesEndedBefore()};
        m_busy = true;
        ++m_pinRuns;
        m_unpinDue = false;
    }
    PinResult result;
    result.allUnpinned = false;
    bool rested = false; // the fonts of the tracks played have gone
    if (!lend || borrow(any ? -1 : 20, any && keysOnly)) {
        if (resting) {
            result = m_synth.restPresets();
            rested = !result.soundFontUnusable;
        } else {
            result = m_synth.pinPresets(wanted, keep, settling);
        }
        // A track whose presets could not all be pinned never plays: the render thread is
        // not to read them. The device says so; the next track that needs them tries again.
        if (ticket && result.allPinned)
            m_sequencer.presetsDone(ticket);
        else if (ticket)
            m_sequencer.presetsFailed(ticket);
        if (lend)
            m_sequencer.endLend();
    } // else: no lend while a track plays; the unpins wait
    // Small samples live in the heap among blocks that stay, and what they leave free would
    // stay resident: at rest it goes back to the system, off the render thread and after the
    // lend. Not after every pin in play: a trim holds each heap's lock while it walks it (once
    // 21 ms), and the next track's samples take the room again.
    if (resting && result.memoryFreed)
        malloc_trim(0);
    std::lock_guard lock(m_mutex);
    m_busy = false;
    if (resting) {
        // The tracks played keep nothing pinned: the next one begins with its own, pinned
        // before it plays. A SoundFont that has changed on disk keeps what it has, as it cannot
        // be read again.
        if (rested) {
            m_recent.clear();
            m_gone.clear();
        }
        // Done, or given up after a few tries: the output may have closed, and nothing renders
        // to lend the synth. What is left goes as the next track is pinned.
        const bool done = rested || result.soundFontUnusable;
        if (m_restAt == restAt && (done || ++m_restTries >= RestTries))
            m_restAt = 0;
        return;
    }
    if (!result.allUnpinned)
        m_unpinDue = true;
}
