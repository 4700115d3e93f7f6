#include "smf.h"

#include "handles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smf {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t DefaultTempo = 500000;

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

bool isId(const uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

// A chunk id is four printable ASCII characters; anything else between chunks is junk.
bool looksLikeChunkId(const uint8_t* p)
{
    return std::all_of(p, p + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Offset of the next "MTrk" at or after `from`, or `size` when there is none.
size_t findTrack(const uint8_t* base, size_t size, size_t from)
{
    if (from >= size)
        return size;
    const std::string_view all(reinterpret_cast<const char*>(base), size);
    const size_t at = all.find("MTrk", from);
    return at == std::string_view::npos ? size : at;
}

// A variable-length number of at most four bytes. False when it is cut off or longer: the
// reader cannot know where the next event starts then.
bool readVlq(const uint8_t*& p, const uint8_t* end, uint32_t& value)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && p != end; ++i) {
        const uint8_t b = *p++;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            value = v;
            return true;
        }
    }
    return false;
}

// Number of data bytes that follow a system common or real-time status byte on the wire.
// These have no place in a file; they are skipped with their data bytes (only bytes below
// 0x80 are taken as data) and the rest of the track plays on, running status untouched.
int illegalDataBytes(uint8_t status)
{
    switch (status) {
    case 0xF1: // time code quarter frame
    case 0xF3: // song select
        return 1;
    case 0xF2: // song position
        return 2;
    default:
        return 0;
    }
}

struct TrackRead
{
    const uint8_t* stop; // where reading ended
    bool anyMeta;        // a tempo, text or lyric event was read
};

// What reading one event leads to.
enum class Step
{
    Next,     // a delta time, then the next event
    SameTick, // the next event, with no delta time before it
    Stop,     // the data stops making sense here
    TrackEnd,
};

// The data bytes at `p` of a channel message with `status`.
Step readChannelMessage(const uint8_t*& p, const uint8_t* end, uint8_t status, uint64_t tick,
                        uint8_t& running, Song& song)
{
    const ptrdiff_t need = (status & 0xE0) == 0xC0 ? 1 : 2;
    if (end - p < need)
        return Step::Stop;
    const uint8_t a = p[0];
    const uint8_t b = need == 2 ? p[1] : 0;
    running = status;
    if ((a | b) & 0x80) {
        // A status byte where data belongs: the cut-off message is dropped and the status
        // byte starts the next event at the same tick.
        p += (a & 0x80) ? 0 : 1;
        return Step::SameTick;
    }
    p += need;
    song.events.push_back({tick, status, a, b, 0, 0, 0});
    return Step::Next;
}

// A system exclusive (F0, F7) or meta (FF) event at `p`, after its status byte. Running status
// carries on across them, as the most forgiving players do, so notes written after them still
// sound.
Step readLongEvent(const uint8_t*& p, const uint8_t* end, uint8_t status, uint64_t tick, Song& song,
                   bool& anyMeta)
{
    uint8_t type = 0;
    if (status == 0xFF) {
        if (p == end)
            return Step::Stop;
        type = *p++;
    }
    uint32_t length = 0;
    if (!readVlq(p, end, length) || length > uint64_t(end - p)) {
        if (status == 0xFF && type == 0x2F) { // a cut-off end of track still ends it
            song.events.push_back({tick, status, type, 0, 0, 0, 0});
            p = end;
            return Step::TrackEnd;
        }
        return Step::Stop; // the event runs past the end of the track: dropped
    }
    const auto offset = uint32_t(song.payload.size());
    song.payload.insert(song.payload.end(), p, p + length);
    p += length;
    song.events.push_back({tick, status, type, 0, offset, length, 0});
    if (status == 0xFF) {
        if (type == 0x2F)
            return Step::TrackEnd;
        anyMeta |= type == 0x51 || type == 0x01 || type == 0x05;
    }
    return Step::Next;
}

// Reads the events of one track from [p, end) into song.events, its first tick at `tick`.
// Reading ends at the end of track, at the end of the data, or where the data stops making
// sense (a cut-off event, an overlong number); what was read before stays.
// Flattened: with the vector's push_back inlined it runs about three times faster.
[[gnu::flatten]] TrackRead readTrack(const uint8_t* p, const uint8_t* end, uint64_t tick,
                                     Song& song)
{
    bool anyMeta = false;
    uint8_t running = 0;
    bool needDelta = true;
    while (p != end) {
        if (needDelta) {
            if (*p < 0x80) { // most deltas take one byte
                tick += *p++;
            } else {
                uint32_t delta;
                if (!readVlq(p, end, delta))
                    break;
                tick += delta;
            }
            if (p == end)
                break;
        }

        uint8_t status = *p;
        if (status & 0x80) {
            ++p;
        } else if (running) {
            status = running;
        } else {
            // Data with no status to run on: ignored up to the next status byte, as on the wire.
            while (p != end && !(*p & 0x80))
                ++p;
            needDelta = false;
            continue;
        }

        Step step = Step::Next;
        if (status < 0xF0) {
            step = readChannelMessage(p, end, status, tick, running, song);
        } else if (status == 0xF0 || status == 0xF7 || status == 0xFF) {
            step = readLongEvent(p, end, status, tick, song, anyMeta);
        } else {
            for (int n = illegalDataBytes(status); n > 0 && p != end && !(*p & 0x80); --n)
                ++p;
        }
        if (step == Step::Stop)
            break;
        if (step == Step::TrackEnd)
            return {p, anyMeta};
        needDelta = step != Step::SameTick;
    }
    return {p, anyMeta};
}

// Asks for transparent huge pages on a large buffer: first touching fresh memory is most of the
// cost of reading a large file, and 2 MB pages take far fewer faults than 4 kB ones. Advice only.
void adviseHugePages(const void* data, size_t bytes)
{
    constexpr uintptr_t Huge = uintptr_t(2) << 20;
    const uintptr_t from = (uintptr_t(data) + Huge - 1) & ~(Huge - 1);
    const uintptr_t to = (uintptr_t(data) + bytes) & ~(Huge - 1);
    if (to > from)
        ::madvise(const_cast<char*>(static_cast<const char*>(data)) + (from - uintptr_t(data)),
                  to - from, MADV_HUGEPAGE);
}

// Merges the runs [bounds[i], bounds[i + 1]) of events, each sorted by tick, into one list
// sorted by tick; equal ticks keep the order of the runs, then the order within a run.
void mergeRuns(std::vector<Event>& events, std::vector<size_t> bounds)
{
    const auto byTick = [](const Event& x, const Event& y) { return x.tick < y.tick; };
    if (bounds.size() <= 2 || std::is_sorted(events.begin(), events.end(), byTick))
        return;
    std::vector<Event> merged;
    merged.reserve(events.size());
    adviseHugePages(merged.data(), merged.capacity() * sizeof(Event));
    merged.resize(events.size());
    while (bounds.size() > 2) {
        std::vector<size_t> next{0};
        const size_t runs = bounds.size() - 1;
        for (size_t i = 0; i < runs; i += 2) {
            const size_t lo = bounds[i];
            const size_t mid = bounds[i + 1];
            const size_t hi = i + 2 <= runs ? bounds[i + 2] : mid;
            std::merge(events.begin() + lo, events.begin() + mid, events.begin() + mid,
                       events.begin() + hi, merged.begin() + lo, byTick);
            next.push_back(hi);
        }
        events.swap(merged);
        bounds.swap(next);
    }
}

// The tempo map and the texts, from the merged events, so both are in play order.
// `trackPayload` holds where each track's payload begins: it tells a text's track.
void collectMeta(Song& song, const std::vector<uint32_t>& trackPayload)
{
    for (const Event& e : song.events) {
        if (e.status != 0xFF)
            continue;
        const uint8_t* data = song.payload.data() + e.offset;
        if (e.a == 0x51 && e.size >= 3) {
            const uint32_t micros = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
            if (micros == 0)
                continue; // would play everything after it at once
            if (song.tempo.back().tick == e.tick)
                song.tempo.back().microsPerQuarter = micros; // the last one at a tick wins
            else
                song.tempo.push_back({e.tick, micros});
        } else if (e.a == 0x01 || e.a == 0x05) {
            const auto next = std::upper_bound(trackPayload.begin(), trackPayload.end(), e.offset);
            const auto track =
                uint16_t(std::min<ptrdiff_t>(next - trackPayload.begin() - 1, 0xFFFF));
            song.texts.push_back(
                {e.tick, e.a, track, std::string(reinterpret_cast<const char*>(data), e.size)});
        }
    }
}

// The Standard MIDI File inside a RIFF "RMID" file: from its "data" chunk to the end of the
// file. The chunks of the MIDI file bound it; a wrong "data" length does not matter then, and
// what follows it (an INFO list) is skipped like any unknown chunk.
std::span<const uint8_t> unwrapRmid(std::span<const uint8_t> bytes)
{
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        if (isId(bytes.data() + pos, "data"))
            return bytes.subspan(pos + 8);
        const uint64_t length = le32(bytes.data() + pos + 4);
        pos += 8 + length + (length & 1);
    }
    return {};
}

int64_t clampToInt64(u128 v)
{
    return v > u128(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                         : int64_t(v);
}

} // namespace

void Song::retime()
{
    elapsed.clear();
    elapsed.reserve(tempo.size());
    u128 time = 0;
    uint64_t tick = 0;
    uint32_t micros = DefaultTempo; // before the first entry, should a map not start at 0
    for (const TempoChange& t : tempo) {
        time += u128(t.tick - std::min(tick, t.tick)) * micros;
        tick = std::max(tick, t.tick);
        micros = t.microsPerQuarter;
        elapsed.push_back(time);
    }
}

unsigned __int128 Song::timeNumerator(uint64_t tick) const
{
    if (division < 0) {
        // SMPTE: frames per second in the high byte (-29 is 29.97 drop frame), ticks per frame
        // in the low byte. Tempo does not change time.
        return int8_t(uint16_t(division) >> 8) == -29 ? u128(tick) * 1000000 * 1001
                                                      : u128(tick) * 1000000;
    }
    if (tempo.empty())
        return u128(tick) * DefaultTempo;
    if (elapsed.size() == tempo.size()) {
        const auto next =
            std::upper_bound(tempo.begin(), tempo.end(), tick,
                             [](uint64_t t, const TempoChange& c) { return t < c.tick; });
        if (next == tempo.begin())
            return u128(tick) * DefaultTempo;
        const size_t i = size_t(next - tempo.begin()) - 1;
        return elapsed[i] + u128(tick - tempo[i].tick) * tempo[i].microsPerQuarter;
    }
    u128 time = 0;
    uint64_t from = 0;
    uint32_t micros = DefaultTempo;
    for (const TempoChange& t : tempo) {
        if (t.tick > tick)
            break;
        time += u128(t.tick - std::min(from, t.tick)) * micros;
        from = std::max(from, t.tick);
        micros = t.microsPerQuarter;
    }
    return time + u128(tick - from) * micros;
}

uint64_t Song::timeDenominator() const
{
    if (division < 0) {
        const int fps = -int8_t(uint16_t(division) >> 8);
        const int ticksPerFrame = division & 0xFF;
        return uint64_t(fps == 29 ? 30000 : fps) * uint64_t(ticksPerFrame);
    }
    return uint64_t(division);
}

int64_t Song::frameAt(uint64_t tick, int sampleRate) const
{
    const uint64_t q = timeDenominator();
    if (q == 0 || sampleRate <= 0)
        return 0;
    return clampToInt64(timeNumerator(tick) * u128(sampleRate) / (u128(q) * 1000000));
}

int64_t Song::msAt(uint64_t tick) const
{
    const uint64_t q = timeDenominator();
    if (q == 0)
        return 0;
    return clampToInt64(timeNumerator(tick) / (u128(q) * 1000));
}

namespace {

// The format and division from the file's header into `song`, and in `pos` where the chunk
// after it begins. False when the file does not begin with a header that makes sense.
bool readHeader(const uint8_t* base, size_t size, Song& song, size_t& pos)
{
    if (size < 14 || !isId(base, "MThd"))
        return false;
    const uint32_t headerLength = be32(base + 4);
    if (headerLength < 6)
        return false;
    song.format = be16(base + 8);
    song.division = int16_t(be16(base + 12));
    if (song.division == 0 || (song.division < 0 && (song.division & 0xFF) == 0))
        return false;
    // A longer header is allowed (later additions). A header length that is nonsense (past
    // the end of the file, not leading to a chunk, or skipping the first track) is taken as 6;
    // the search for tracks then finds the first one.
    pos = 8 + uint64_t(headerLength);
    if (headerLength != 6 && (pos + 8 > size || !looksLikeChunkId(base + pos) ||
                              (size >= 18 && isId(base + 14, "MTrk"))))
        pos = 14;
    return true;
}

std::optional<Song> readSong(std::span<const uint8_t> bytes)
{
    if (bytes.size() > size_t(MaxFileSize))
        return std::nullopt;
    if (bytes.size() >= 12 && isId(bytes.data(), "RIFF") && isId(bytes.data() + 8, "RMID"))
        bytes = unwrapRmid(bytes);
    const uint8_t* base = bytes.data();
    const size_t size = bytes.size();
    Song song;
    size_t pos = 0;
    if (!readHeader(base, size, song, pos))
        return std::nullopt;

    const bool sequential = song.format == 2;
    std::vector<size_t> runs{0};
    std::vector<uint32_t> trackPayload;
    uint64_t trackStart = 0;
    bool anyMeta = false;
    uint32_t tracks = 0;

    while (pos + 8 <= size) {
        const uint8_t* chunk = base + pos;
        const uint64_t declaredEnd = pos + 8 + uint64_t(be32(chunk + 4));
        if (isId(chunk, "MTrk")) {
            const size_t end = size_t(std::min<uint64_t>(declaredEnd, size));
            const size_t first = song.events.size();
            // Every event takes two bytes at the least (a delta and a data byte under running
            // status): room for the rest of the file is never outgrown, so the list is never
            // copied to grow. Only what is written takes memory; the rest stays address space.
            const size_t room = first + (size - (pos + 8)) / 2 + 1;
            if (room > song.events.capacity()) {
                song.events.reserve(std::max(room, song.events.capacity() * 2));
                adviseHugePages(song.events.data(), song.events.capacity() * sizeof(Event));
            }
            trackPayload.push_back(uint32_t(song.payload.size()));
            const TrackRead read = readTrack(chunk + 8, base + end, trackStart, song);
            anyMeta |= read.anyMeta;
            for (size_t i = first; i < song.events.size(); ++i)
                song.events[i].track = uint16_t(std::min<uint32_t>(tracks, 0xFFFF));
            ++tracks;
            if (song.events.size() > first) {
                if (sequential)
                    trackStart = song.events.back().tick;
                runs.push_back(song.events.size());
            }
            // A track whose length runs past the end of the file may still be followed by
            // further tracks: look for them after what was read.
            pos = declaredEnd <= size ? size_t(declaredEnd)
                                      : findTrack(base, size, size_t(read.stop - base));
        } else if (looksLikeChunkId(chunk) && declaredEnd <= size) {
            pos = size_t(declaredEnd); // a chunk of another kind
        } else {
            pos = findTrack(base, size, pos + 1); // junk, or a chunk whose length is nonsense
        }
    }
    if (song.events.empty())
        return std::nullopt;

    song.tracks = uint16_t(std::min<uint32_t>(tracks, 0xFFFF));
    if (!sequential)
        mergeRuns(song.events, std::move(runs));
    song.tempo.push_back({0, DefaultTempo});
    if (anyMeta)
        collectMeta(song, trackPayload);
    song.lastTick = song.events.back().tick;
    song.retime();
    return song;
}

} // namespace

std::optional<Song> parse(std::span<const uint8_t> bytes)
{
    try {
        return readSong(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt; // a file too large for the memory left is no song to play
    }
}

const char* describe(LoadError error)
{
    switch (error) {
    case LoadError::None:
        break;
    case LoadError::Missing:
        return "no such file";
    case LoadError::CannotOpen:
        return "the file cannot be opened";
    case LoadError::NotRegularFile:
        return "not a regular file";
    case LoadError::TooLarge:
        return "larger than a MIDI file can be";
    case LoadError::NoMemory:
        return "not enough memory to read it";
    case LoadError::NothingPlayable:
        return "not a MIDI file with a playable track";
    }
    return "";
}

std::optional<std::vector<uint8_t>> readFile(const QByteArray& path, LoadError* why)
{
    LoadError ignored;
    LoadError& error = why ? *why : ignored;
    error = LoadError::None;
    // Non-blocking, so that a FIFO or a device cannot hold the caller in open() or read().
    const UniqueFd fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid()) {
        error = errno == ENOENT || errno == ENOTDIR ? LoadError::Missing : LoadError::CannotOpen;
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = LoadError::CannotOpen;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = LoadError::NotRegularFile;
        return std::nullopt;
    }
    if (st.st_size > MaxFileSize) {
        error = LoadError::TooLarge;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
        error = LoadError::NoMemory;
        return std::nullopt;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // an error or a file that shrank: parse what was read
        done += size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<Song> load(const QByteArray& path, LoadError* why)
{
    const std::optional<std::vector<uint8_t>> bytes = readFile(path, why);
    if (!bytes)
        return std::nullopt;
    std::optional<Song> song = parse(*bytes);
    if (!song && why)
        *why = LoadError::NothingPlayable;
    return song;
}

} // namespace smf
