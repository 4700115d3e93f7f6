#include "sequencer.h"

#include "freeaside.h"
#include "limiter.h"
#include "renderthread.h"
#include "synth.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

// Controllers whose last value before a point is all that a chase needs. The others are
// replayed in order: bank selects matter at the moment of a program change, the data
// entry and parameter number controllers act together, and the channel mode messages
// reset or switch state.
bool isPlainController(uint8_t cc)
{
    switch (cc) {
    case 0:   // bank select
    case 32:  // bank select, fine
    case 6:   // data entry
    case 38:  // data entry, fine
    case 96:  // data increment
    case 97:  // data decrement
    case 98:  // NRPN
    case 99:  // NRPN
    case 100: // RPN
    case 101: // RPN
        return false;
    default:
        return cc < 120; // 120-127: channel mode messages
    }
}

constexpr int KeyCount = 16 * 128 + 16 * 3;

// State slot that an event overwrites as a whole, or -1 when it has none.
int chaseKey(const smf::Event& e)
{
    const int ch = e.status & 0x0F;
    switch (e.status & 0xF0) {
    case 0xB0:
        return isPlainController(e.a & 0x7F) ? ch * 128 + (e.a & 0x7F) : -1;
    case 0xC0:
        return 16 * 128 + ch;
    case 0xD0:
        return 16 * 128 + 16 + ch;
    case 0xE0:
        return 16 * 128 + 32 + ch;
    default:
        return -1;
    }
}

// Notes and key pressure belong to the moment they happen; a chase skips them, and meta
// events are never sent to the synth at all.
bool isChased(const smf::Event& e)
{
    switch (e.status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
        return false;
    default:
        return e.status != 0xFF;
    }
}

bool isKnownStatus(uint8_t status)
{
    return (status >= 0x80 && status <= 0xEF) || status == 0xF0 || status == 0xF7 || status == 0xFF;
}

// Plays each track's events as through an input queue of the synth's: at most
// Sequencer::TrackQueueEvents of them in a window of Synth::PeriodFrames, the rest moved on to
// the windows after, the track's own order kept (its meta events wait with it). Other tracks
// keep their frames. Returns whether any event moved; `frames` then is no longer in order.
bool queueByTrack(const std::vector<smf::Event>& events, std::vector<int64_t>& frames)
{
    constexpr int64_t Window = Synth::PeriodFrames;
    constexpr int64_t Last = std::numeric_limits<int64_t>::max() - Window; // no queue beyond
    struct Queue
    {
        int64_t start = -Window;
        int used = 0;
    };
    std::vector<Queue> queues;
    bool moved = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const smf::Event& e = events[i];
        if (e.track >= queues.size())
            queues.resize(size_t(e.track) + 1);
        Queue& q = queues[e.track];
        const int64_t frame = frames[i];
        const bool sent = e.status != 0xFF;
        if (frame >= Last)
            continue;
        if (frame - q.start >= Window) {
            q.start = frame;
            q.used = 0;
        } else if (sent && q.used == Sequencer::TrackQueueEvents) {
            if (q.start < Last)
                q.start += Window;
            q.used = 0;
        }
        if (sent)
            ++q.used;
        if (q.start > frame) {
            frames[i] = q.start;
            moved = true;
        }
    }
    return moved;
}

// A track closed, replaced or read ahead for nothing goes as the window lets go of it.
void release(const Track* t)
{
    freeAside(t, t->footprint());
}

// The render thread trusts every event it is given, so what cannot be sent goes here.
void dropUnsendable(smf::Song& s)
{
    const uint64_t payloadSize = s.payload.size();
    std::erase_if(s.events, [&](const smf::Event& e) {
        if (!isKnownStatus(e.status))
            return true;
        if (e.status >= 0xF0)
            return uint64_t(e.offset) + e.size > payloadSize;
        return false;
    });
}

// The frame of each event through the tempo map, never before the one of the event before.
std::vector<int64_t> framesOf(const smf::Song& s, int sampleRate)
{
    const size_t n = s.events.size();
    std::vector<int64_t> frames(n);
    int64_t previous = 0;
    // Events at one tick (a chord, the same moment on several channels) share its frame: the
    // tempo map is consulted once for each tick.
    uint64_t tick = 0;
    int64_t frame = s.frameAt(0, sampleRate);
    for (size_t i = 0; i < n; ++i) {
        if (s.events[i].tick != tick) {
            tick = s.events[i].tick;
            frame = s.frameAt(tick, sampleRate);
        }
        previous = std::max(previous, frame);
        frames[i] = previous;
    }
    return frames;
}

// Events and their frames back into play order by frame, ties in the order they had.
void sortByFrame(std::vector<smf::Event>& events, std::vector<int64_t>& frames)
{
    const size_t n = events.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return frames[x] < frames[y]; });
    std::vector<smf::Event> sortedEvents(n);
    std::vector<int64_t> sortedFrames(n);
    for (size_t i = 0; i < n; ++i) {
        sortedEvents[i] = events[order[i]];
        sortedFrames[i] = frames[order[i]];
    }
    events.swap(sortedEvents);
    frames.swap(sortedFrames);
}

// supersededBy[i] >= N tells the chase to N whether event i still matters. Events that are
// never chased point at themselves, which is always below N.
std::vector<uint32_t> supersessionsOf(const std::vector<smf::Event>& events)
{
    std::vector<uint32_t> supersededBy(events.size());
    std::array<uint32_t, KeyCount> later;
    later.fill(Track::NoIndex);
    for (size_t i = events.size(); i-- > 0;) {
        const smf::Event& e = events[i];
        const int key = chaseKey(e);
        if (!isChased(e)) {
            supersededBy[i] = uint32_t(i);
        } else if (key < 0) {
            supersededBy[i] = Track::NoIndex;
        } else {
            supersededBy[i] = later[key];
            later[key] = uint32_t(i);
        }
    }
    return supersededBy;
}

} // namespace

size_t Track::footprint() const
{
    // Each note set of the walk is a tree node of its own: the value and the node's links.
    constexpr size_t NoteNode = sizeof(std::pair<const int, NoteSet>) + 4 * sizeof(void*);
    size_t notes = 0;
    for (const PresetReach::Channel& c : reach.channels)
        notes += c.notes.size() * NoteNode;
    return sizeof(Track) + song.events.capacity() * sizeof(smf::Event) + song.payload.capacity() +
           song.texts.capacity() * sizeof(smf::Text) + frames.capacity() * sizeof(int64_t) +
           supersededBy.capacity() * sizeof(uint32_t) + notes;
}

std::shared_ptr<const Track> Track::prepare(smf::Song song, int sampleRate)
{
    const std::shared_ptr<Track> t(new Track, release);
    t->sampleRate = sampleRate;
    t->song = std::move(song);
    smf::Song& s = t->song;
    dropUnsendable(s);
    t->frames = framesOf(s, sampleRate);
    int64_t last = t->frames.empty() ? 0 : t->frames.back();
    int64_t lengthMs = s.lengthMs();
    if (queueByTrack(s.events, t->frames)) {
        sortByFrame(s.events, t->frames);
        last = t->frames.back();
        // The track lasts until its queue has played out.
        lengthMs =
            std::max(lengthMs, last / sampleRate * 1000 + last % sampleRate * 1000 / sampleRate);
    }
    // Positions are 32-bit milliseconds: a longer track (only a damaged file has one) ends
    // when that count runs out.
    constexpr int64_t maxMs = std::numeric_limits<int32_t>::max();
    t->lengthMs = int32_t(std::clamp<int64_t>(lengthMs, 0, maxMs));
    t->endFrame = std::max(last, s.frameAt(s.lastTick, sampleRate));
    if (lengthMs > maxMs)
        t->endFrame = std::min(t->endFrame, maxMs * sampleRate / 1000);
    t->supersededBy = supersessionsOf(s.events);
    t->reach = PresetReach::walk(s);
    return t;
}

Sequencer::~Sequencer()
{
    m_pending.store(nullptr);
    m_retained.clear();
}

uint64_t Sequencer::submit(std::shared_ptr<const Track> track, bool play, int64_t startFrame,
                           uint64_t presets, double gainDb)
{
    auto request = std::make_unique<Request>();
    request->seq = ++m_seq;
    request->track = std::move(track);
    request->play = play;
    request->startFrame = std::max<int64_t>(0, startFrame);
    request->presets = presets;
    request->gainDb = gainDb;
    Request* raw = request.get();
    m_retained.push_back(std::move(request));

    // A request that the render thread never took is simply replaced.
    if (Request* skipped = m_pending.exchange(raw, std::memory_order_acq_rel)) {
        auto it = std::find_if(m_retained.begin(), m_retained.end(),
                               [skipped](const auto& r) { return r.get() == skipped; });
        if (it != m_retained.end())
            m_retained.erase(it);
    }
    m_submitted.store(raw->seq, std::memory_order_release);
    collect();
    return raw->seq;
}

void Sequencer::collect()
{
    const uint64_t taken = takenSeq();
    while (!m_retained.empty() && m_retained.front()->seq < taken)
        m_retained.pop_front();
}

// Grants a lend that was asked for while at rest, or at the end of a call (`ending`) one asked
// for while a track plays when no request waits; true while one is granted.
bool Sequencer::lend(bool ending)
{
    const bool sounding =
        m_state == State::Fading || m_state == State::Playing || m_state == State::Chasing;
    // What the pinner looks at before it asks for an unpin's or the rest's lend.
    m_mayLend.store(!sounding || !m_synth, std::memory_order_relaxed);
    int asked = m_lend.load(std::memory_order_acquire);
    if (asked == LendGranted)
        return true;
    if (asked == LendNone)
        return false;
    if (m_synth && sounding) {
        const bool playing = ending && asked == LendAskedPlaying && m_state == State::Playing &&
                             !m_pending.load(std::memory_order_acquire);
        if (!playing)
            return false;
    }
    if (m_lend.compare_exchange_strong(asked, LendGranted, std::memory_order_acq_rel))
        return true;
    return asked == LendGranted;
}

// The newest key, once the presets it waits for are pinned.
void Sequencer::takeKey()
{
    const uint64_t key = m_key.load(std::memory_order_acquire);
    if (m_presetsDone.load(std::memory_order_acquire) >= key >> 8)
        m_shift = int(key & 0xFF) + KeyShift::MinKey;
}

int Sequencer::process(float* left, float* right, int stride, int frames, bool stopAtEnd)
{
    const RenderThread::Scope rendering;
    m_renders.store(m_renders.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    takeKey();
    m_rate = std::clamp(m_tempo.load(std::memory_order_relaxed), MinTempo, MaxTempo);
    bool lent = takeRequest();
    m_limited = 0;
    m_buffers = left != nullptr;
    int budget = DispatchBudget * std::max(1, frames / Synth::PeriodFrames);
    int done = 0;
    while (done < frames) {
        int n = frames - done;
        switch (m_state) {
        case State::Fading:
            n = std::min(n, m_fadeLeft);
            if (fade(left, right, stride, done, n))
                lent = lend();
            break;
        case State::Playing: {
            if (lent && m_synth) {
                // Lent while it plays: the voices sound on, the song's time stands. (With no
                // synth a lend holds nothing up.)
                render(left, right, stride, done, n);
                break;
            }
            const int played = play(left, right, stride, done, n, budget);
            if (played < 0) {
                if (stopAtEnd) {
                    limit(left, right, stride, done);
                    return done;
                }
                continue;
            }
            n = played;
            publish();
            break;
        }
        case State::Chasing:
            limit(left, right, stride, done); // the frames before go out ahead of the track's
            if (chaseOn(budget)) {
                if (m_state == State::Ended && stopAtEnd) { // ended as it began
                    limit(left, right, stride, done);
                    return done;
                }
                continue;
            }
            render(left, right, stride, done, n);
            break;
        case State::Waiting:
            if (!lent && m_presetsDone.load(std::memory_order_acquire) >= m_current->presets) {
                // The reset before the wait gave each channel its preset from the fonts of
                // then: those pinned since list it anew, with the zones this track strikes
                // (the piano or the drums a reset selects would play nothing, or only the
                // notes of an earlier track). Nothing has sounded since: reset again.
                reset();
                takeKey(); // one waiting for the same pins
                chase();
                continue;
            }
            render(left, right, stride, done, n);
            break;
        case State::Idle:
        case State::Ended:
            render(left, right, stride, done, n);
            break;
        }
        done += n;
    }
    limit(left, right, stride, done);
    // A lend asked for while the track plays is granted here, after this call's last synth
    // call, so that what is pinned between two calls holds nothing up.
    if (!lent && m_state == State::Playing)
        lend(true);
    return done;
}

// The newest request is taken unless the synth is lent, and a synth attached meanwhile is
// brought up to date; whether the synth is lent.
bool Sequencer::takeRequest()
{
    bool lent = lend();
    if (!lent) {
        if (const Request* request = m_pending.exchange(nullptr, std::memory_order_acq_rel)) {
            begin(request);
            lent = lend();
        }
    }
    // Not while the synth is lent: the resync waits for it to come back.
    if (m_resync && !lent) {
        m_resync = false;
        if (m_synth) {
            reset();
            if (m_state == State::Playing || m_state == State::Chasing) {
                // The new synth plays on from what was last heard, not from the look-ahead;
                // a track begun with no synth may still wait for its presets.
                m_pos = m_shown;
                m_posPart = 0;
                if (m_presetsDone.load(std::memory_order_acquire) < m_current->presets)
                    m_state = State::Waiting;
                else
                    chase();
            }
        }
    }
    return lent;
}

// `n` frames of the fade from `offset`. The fade is of what comes out of the limiter: the
// sound still held in its look-ahead is faded with the rest, and what the synth renders
// meanwhile is never heard. True when it is over and what was asked for has started.
bool Sequencer::fade(float* left, float* right, int stride, int offset, int n)
{
    limit(left, right, stride, offset);
    render(left, right, stride, offset, n);
    limit(left, right, stride, offset + n);
    if (left) {
        for (int i = 0; i < n; ++i) {
            const float gain = float(m_fadeLeft - i - 1) / float(FadeFrames);
            const ptrdiff_t at = ptrdiff_t(offset + i) * stride;
            left[at] *= gain;
            right[at] *= gain;
        }
    }
    m_fadeLeft -= n;
    if (m_fadeLeft > 0)
        return false;
    finishBlock();
    if (m_limiter)
        m_limiter->clear();
    m_lead = 0;
    start();
    return true;
}

// The frames up to `end` of this call go through the limiter; those before a track's start at
// the gain of the track before.
void Sequencer::limit(float* left, float* right, int stride, int end)
{
    if (left && m_limiter && end > m_limited)
        m_limiter->process(left + ptrdiff_t(m_limited) * stride,
                           right + ptrdiff_t(m_limited) * stride, stride, end - m_limited);
    m_limited = end;
}

// Playing: renders up to `frames` frames at `offset`, as far as the next event; returns the
// frames rendered, or -1 once what is heard has reached the track's end (the state is then
// Ended). The synth runs m_lead frames ahead of what is heard, so it renders that much past the
// last event before the track ends.
int Sequencer::play(float* left, float* right, int stride, int offset, int frames, int& budget)
{
    const Track& t = *m_track;
    const size_t count = t.song.events.size();
    for (; budget > 0 && m_next < count && t.frames[m_next] <= m_pos; --budget)
        dispatch(t.song.events[m_next++]);
    // Events past the budget are late: they go first in the next call.
    const bool late = m_next < count && t.frames[m_next] <= m_pos;
    const int64_t end = t.endFrame + leadFrames();
    if (!late && m_pos >= end) {
        m_state = State::Ended;
        m_shown = t.endFrame;
        m_position.store(t.endFrame, std::memory_order_relaxed);
        m_ended.store(m_current->seq, std::memory_order_release);
        if (m_endHook)
            m_endHook(m_endContext);
        return -1;
    }
    const int64_t target = late || m_next >= count ? end : t.frames[m_next];
    // Output frames until the song's time reaches the target: song time runs at the tempo,
    // its hundredths of a frame carried over.
    const int64_t ahead = (target - m_pos) * 100 - m_posPart;
    int n = int(std::min<int64_t>(frames, ahead > 0 ? (ahead + m_rate - 1) / m_rate : 0));
    if (n > 0) {
        render(left, right, stride, offset, n);
        const int64_t moved = int64_t(n) * m_rate + m_posPart;
        m_pos += moved / 100;
        m_posPart = int(moved % 100);
    } else {
        // Late events at the very end: time stands there until they have gone.
        n = frames;
        render(left, right, stride, offset, n);
    }
    return n;
}

// A track's first frames go into the limiter's look-ahead at once, in place of the sound
// faded out before (or silence), so that they are heard from the next frame on rather than
// the look-ahead later. From then on the synth runs that far ahead of the output.
void Sequencer::prime(int& budget)
{
    m_lead = 0;
    if (!m_limiter || !m_buffers)
        return;
    m_limiter->clear();
    constexpr int Chunk = 64;
    float block[Chunk * 2];
    const int want = m_limiter->latencyFrames();
    while (m_lead < want && m_state == State::Playing) {
        const int n = play(block, block + 1, 2, 0, std::min(Chunk, want - m_lead), budget);
        if (n < 0)
            break;
        m_limiter->process(block, n); // what comes out is the silence of the cleared line
        m_lead += n;
    }
}

// The song's frames that the synth is ahead of what is heard, at the tempo of now.
int64_t Sequencer::leadFrames() const
{
    return int64_t(m_lead) * m_rate / 100;
}

// The position of the frame heard next; it never goes back within a track, as a tempo change
// alters the look-ahead's length in the song's time.
void Sequencer::publish()
{
    m_shown = std::clamp(m_pos - leadFrames(), m_shown, std::max(m_shown, m_track->endFrame));
    m_position.store(m_shown, std::memory_order_relaxed);
}

void Sequencer::begin(const Request* request)
{
    m_current = request;
    m_track = request->track.get();
    int64_t position = 0;
    if (m_track && request->play)
        position = std::min(request->startFrame, m_track->endFrame);
    m_position.store(position, std::memory_order_relaxed);
    m_taken.store(request->seq, std::memory_order_release);

    // Whatever sounds is faded out first; a fade already running carries on and then starts
    // the newest request.
    if (m_state != State::Fading) {
        if (m_dirty && m_synth) {
            m_state = State::Fading;
            m_fadeLeft = FadeFrames;
        } else {
            start();
        }
    }
}

void Sequencer::start()
{
    reset();
    m_ending = m_current->seq;
    m_state = State::Idle;
    m_pos = 0;
    m_posPart = 0;
    m_next = 0;
    if (!m_track || !m_current->play)
        return;
    if (m_limiter) // nothing sounds after the reset: the new gain cannot be heard as a jump
        m_limiter->jumpGainDb(m_current->gainDb);
    m_pos = std::min(m_current->startFrame, m_track->endFrame);
    m_shown = m_pos;
    if (m_synth && m_presetsDone.load(std::memory_order_acquire) < m_current->presets) {
        m_state = State::Waiting;
        return;
    }
    chase();
}

void Sequencer::chase()
{
    const Track& t = *m_track;
    m_next = size_t(std::lower_bound(t.frames.begin(), t.frames.end(), m_pos) - t.frames.begin());
    m_chaseAt = 0;
    m_state = State::Chasing;
}

// Chase: every state-setting event before the start point (m_next) that a later one before
// that point does not override, in file order, without notes. Within `budget` events looked
// at; true once done, the track then playing.
bool Sequencer::chaseOn(int& budget)
{
    const Track& t = *m_track;
    const size_t count = m_next;
    if (!m_synth)
        m_chaseAt = count; // nothing to send to
    // Looking costs far less than sending: each event sent counts as many looked at.
    constexpr int LooksPerSend = 1024;
    int64_t looks = int64_t(budget) * LooksPerSend;
    for (; m_chaseAt < count && looks > 0; ++m_chaseAt) {
        --looks;
        if (t.supersededBy[m_chaseAt] >= count) {
            dispatch(t.song.events[m_chaseAt]);
            looks -= LooksPerSend - 1;
        }
    }
    budget = int(std::max<int64_t>(0, looks / LooksPerSend));
    if (m_chaseAt < count)
        return false;
    m_state = State::Playing;
    prime(budget);
    return true;
}

// Before a reset: the rest of the synth's current block is rendered and dropped, so that none
// of the old sound is left in its buffer to come out after the reset.
void Sequencer::finishBlock()
{
    constexpr int Chunk = 64;
    float block[Chunk * 2];
    while (m_buffers && m_synth && m_phase != 0)
        render(block, block + 1, 2, 0, std::min(Chunk, m_blockSize - m_phase));
}

void Sequencer::render(float* left, float* right, int stride, int offset, int frames)
{
    if (!left || frames <= 0)
        return;
    // After a reset nothing can sound: the synth need not run until a track plays, once it
    // has settled and the last block that it began has been handed out.
    if (m_synth && (m_dirty || m_state == State::Playing || m_phase != 0 || m_settle > 0)) {
        fluid_synth_write_float(m_synth, frames, left, offset * stride, stride, right,
                                offset * stride, stride);
        m_phase = (m_phase + frames) % m_blockSize;
        if (m_settle > 0 && m_settle <= frames && m_ending)
            m_voicesEnded.store(m_ending, std::memory_order_release);
        m_settle = std::max(0, m_settle - frames);
        return;
    }
    for (int i = offset; i < offset + frames; ++i) {
        left[ptrdiff_t(i) * stride] = 0.0f;
        right[ptrdiff_t(i) * stride] = 0.0f;
    }
}

void Sequencer::reset()
{
    // FluidSynth 2.3's reset stops the voices without letting go of them; all sounds off
    // right after it frees them. They end only as the synth renders: one block is rendered
    // and dropped, so that they have ended before anything else is sent. A note-on on the key
    // of a voice not ended yet would release that voice again, and it would ring on under the
    // next track, holding the samples of a preset that may be unpinned meanwhile.
    if (m_synth) {
        fluid_synth_system_reset(m_synth);
        fluid_synth_all_sounds_off(m_synth, -1);
        constexpr int Chunk = 64;
        float block[Chunk * 2];
        for (int left = (m_blockSize - m_phase) % m_blockSize + m_blockSize; left > 0;) {
            const int n = std::min(Chunk, left);
            fluid_synth_write_float(m_synth, n, block, 0, 2, block + 1, 0, 2);
            left -= n;
        }
        m_phase = 0;
    }
    m_keys.reset();
    m_dirty = false;
    // The synth lets go of the voices it stopped, and clears its effects, as it renders.
    m_settle = 2 * m_blockSize;
}

void Sequencer::dispatch(const smf::Event& e)
{
    if (!m_synth)
        return;
    const int ch = e.status & 0x0F;
    const int a = e.a & 0x7F;
    const int b = e.b & 0x7F;
    switch (e.status & 0xF0) {
    case 0x80:
        fluid_synth_noteoff(m_synth, ch, m_keys.noteOff(ch, a, m_shift));
        return;
    case 0x90:
        if (b == 0) {
            fluid_synth_noteoff(m_synth, ch, m_keys.noteOff(ch, a, m_shift));
        } else {
            int previous = -1;
            const int pitch = m_keys.noteOn(ch, a, m_shift, previous);
            if (previous >= 0)
                fluid_synth_noteoff(m_synth, ch, previous);
            fluid_synth_noteon(m_synth, ch, pitch, b);
            m_dirty = true;
        }
        return;
    case 0xA0:
        fluid_synth_key_pressure(m_synth, ch, m_keys.pressure(ch, a, m_shift), b);
        return;
    case 0xB0:
        m_keys.control(ch, a, b);
        fluid_synth_cc(m_synth, ch, a, b);
        return;
    case 0xC0:
        fluid_synth_program_change(m_synth, ch, a);
        return;
    case 0xD0:
        fluid_synth_channel_pressure(m_synth, ch, a);
        return;
    case 0xE0:
        fluid_synth_pitch_bend(m_synth, ch, a | (b << 7));
        return;
    default:
        break;
    }
    if (e.status != 0xF0 && e.status != 0xF7)
        return; // meta events carry no sound
    // System exclusive: the message between F0 and F7. An F7 packet counts only when it
    // carries a whole message (an escaped F0 ... F7); continuation packets are dropped.
    const uint8_t* data = m_track->song.payload.data() + e.offset;
    size_t size = e.size;
    if (e.status == 0xF7) {
        if (size == 0 || data[0] != 0xF0)
            return;
    }
    if (size > 0 && data[0] == 0xF0) {
        ++data;
        --size;
    }
    if (size > 0 && data[size - 1] == 0xF7)
        --size;
    if (size == 0 || size > size_t(std::numeric_limits<int>::max()))
        return;
    m_keys.sysex(data, size);
    fluid_synth_sysex(m_synth, reinterpret_cast<const char*>(data), int(size), nullptr, nullptr,
                      nullptr, 0);
}
