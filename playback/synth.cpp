#include "synth.h"

#include "logging.h"
#include "presetlist.h"
#include "sequencer.h"
#include "smf.h"
#include "soundfontheaders.h"
#include "uniquefd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef QUAVORIN_HAVE_ALSA
#include <alsa/error.h>
#endif

namespace {

std::atomic<int> quietDepth{0};
std::atomic<bool> jackRateMismatch{false};
// Set on the threads that render audio: what FluidSynth says there is not logged, as logging
// locks and allocates.
thread_local bool audioThread = false;
thread_local bool quietThread = false;
// Set while Sequencer::process runs on this thread, whatever thread it is.
thread_local int renderDepth = 0;
std::atomic<uint64_t> renderReads{0};
std::atomic<uint64_t> allSampleReads{0};
std::atomic<uint64_t> headerReads{0};
// Where FluidSynth's errors on this thread go instead of the log, while a FirstError lives.
thread_local QByteArray* heldError = nullptr;

// Holds FluidSynth's first error on this thread while it lives, so that the caller can tell a
// failure in one line of its own, with FluidSynth's reason in it.
class FirstError
{
public:
    FirstError() : m_outer(heldError) { heldError = &m_text; }
    ~FirstError() { heldError = m_outer; }
    FirstError(const FirstError&) = delete;
    FirstError& operator=(const FirstError&) = delete;
    const QByteArray& text() const { return m_text; }

private:
    QByteArray m_text;
    QByteArray* m_outer;
};

void logLine(int level, const char* message, void*)
{
    // FluidSynth tells the JACK server's rate only in its log.
    if (message && std::strstr(message, "Jack sample rate mismatch"))
        jackRateMismatch.store(true);
    if (level > FLUID_ERR || audioThread || quietThread ||
        quietDepth.load(std::memory_order_relaxed) > 0)
        return;
    if (heldError) {
        if (heldError->isEmpty() && message)
            *heldError = message;
        return;
    }
    qCWarning(lcSound, "fluidsynth: %s", message ? message : "");
}

#ifdef QUAVORIN_HAVE_ALSA
// ALSA prints several lines of its own for each device it cannot open; FluidSynth already
// says what failed, and the caller sums it up.
void alsaQuiet(const char*, int, const char*, int, const char*, ...) {}
#endif

bool isRegularFile(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The SoundFont's file, opened once when it loads and read through this descriptor ever after
// with pread: samples come from the file that was loaded even if it is renamed or deleted on
// disk. Its layout is checked when it loads (SoundFontHeaders), and FluidSynth, which opens the
// file again for each preset it loads and reads its headers, gets them from the copy taken
// then: a file cut short or damaged later fails sample by sample (FluidSynth disables just
// those samples) and never half-way through a preset, which would leave a sample without data
// for a voice to play. A file written over in place is noticed before the next samples are
// read from it, and nothing more is read. Every call is counted, and one made while a thread
// renders is counted apart: there must never be one.
//
// FluidSynth is never given the file's own name: each synth opens it under names of its own
// that no file on disk can have (below the file's path, as if it were a folder). Should its
// loader refuse the file, FluidSynth's other loaders then find nothing to read either.
} // namespace

struct HeldSoundFont
{
    std::string path;
    UniqueFd file;
    int fd = -1; // file's
    struct stat loaded = {};
    SoundFontHeaders headers;
    std::atomic<bool> changed{false};
    std::atomic<bool> told{false}; // the change has been said
    int64_t size() const { return loaded.st_size; }
    bool unchanged();
};

namespace {

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// False once the file is no longer what was loaded: another size, modification time or
// identity, or a change of status while it stays where it was with the same links (a rename
// or a removal changes the status time too, and leaves the loaded file as it was).
bool HeldSoundFont::unchanged()
{
    if (changed.load(std::memory_order_relaxed))
        return false;
    struct stat now;
    bool same = ::fstat(fd, &now) == 0 && now.st_dev == loaded.st_dev &&
                now.st_ino == loaded.st_ino && now.st_size == loaded.st_size &&
                sameTime(now.st_mtim, loaded.st_mtim);
    if (same && !sameTime(now.st_ctim, loaded.st_ctim)) {
        struct stat there;
        same = now.st_nlink != loaded.st_nlink || ::stat(path.c_str(), &there) != 0 ||
               there.st_dev != loaded.st_dev || there.st_ino != loaded.st_ino;
    }
    if (!same)
        changed.store(true);
    return same;
}

namespace {

// What FluidSynth is given to read in place of the file: the file with its preset list
// replaced by one that lists fewer presets (see PresetList). Pieces in order, each from the
// file or from memory.
struct View
{
    struct Piece
    {
        int64_t at = 0;
        int64_t length = 0;
        int64_t fileAt = -1; // < 0: `bytes`
        QByteArray bytes;
    };
    std::vector<Piece> pieces;
    int64_t size = 0;
};
struct HeldFile
{
    std::shared_ptr<HeldSoundFont> state; // shared with the handles open on it
    int users = 0;
};
std::mutex heldMutex;
std::vector<HeldFile> heldFiles;

// A synth's word that its loads are abandoned: every read for it fails from then on.
using Abandon = std::shared_ptr<const std::atomic<bool>>;

struct FileHandle
{
    int fd = -1;
    bool ownsFd = false;
    int64_t size = 0;     // what FluidSynth sees: the file's, or its view's
    int64_t fileSize = 0; // the file's
    int64_t pos = 0;
    std::shared_ptr<HeldSoundFont> held; // none: a file FluidSynth named itself
    std::shared_ptr<const View> view;    // the preset list it was opened with
    Abandon abandon;
    // FluidSynth reads the preset lists a few bytes at a time: small reads come from a block
    // read ahead, as stdio would do, rather than a system call each.
    static constexpr int64_t BlockSize = 64 * 1024;
    std::unique_ptr<char[]> block;
    int64_t blockAt = 0;
    int64_t blockLength = 0;
};

bool preadAll(int fd, char* to, int64_t count, int64_t at)
{
    while (count > 0) {
        const ssize_t n = ::pread(fd, to, size_t(count), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        count -= n;
        at += n;
    }
    return true;
}

void noteFileCall()
{
    if (audioThread || renderDepth > 0)
        renderReads.fetch_add(1, std::memory_order_relaxed);
}

// Never waits: a named pipe or a device put in the file's place is refused, not opened for
// reading (that could block until a writer comes).
int openDescriptor(const char* path, struct stat* st)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<SoundFontHeaders> readHeaders(int fd, int64_t size, const Abandon& abandon,
                                            QString* why)
{
    return SoundFontHeaders::read(
        size,
        [&](char* to, int64_t count, int64_t at) {
            return !(abandon && abandon->load()) && preadAll(fd, to, count, at);
        },
        why);
}

// The file at `path` held open with its headers; null when it cannot be opened (`why`: the
// system's reason) or is no SoundFont (`why`: what is wrong; empty when it has no SoundFont
// header at all).
std::shared_ptr<HeldSoundFont> holdFile(const QByteArray& path, const Abandon& abandon,
                                        QString* why, bool* opened)
{
    // Another synth's copy serves while it is the file at `path` and unchanged.
    auto same = [&](HeldFile& f) {
        struct stat st;
        return f.state->path == path.toStdString() && ::stat(path.constData(), &st) == 0 &&
               st.st_dev == f.state->loaded.st_dev && st.st_ino == f.state->loaded.st_ino &&
               f.state->unchanged();
    };
    {
        std::lock_guard lock(heldMutex);
        for (HeldFile& f : heldFiles) {
            if (same(f)) {
                ++f.users;
                return f.state;
            }
        }
    }
    // Read without the lock: other synths' files stay usable meanwhile.
    auto state = std::make_shared<HeldSoundFont>();
    state->path = path.toStdString();
    state->file = UniqueFd(openDescriptor(path.constData(), &state->loaded));
    state->fd = state->file.get();
    *opened = state->fd >= 0;
    if (state->fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    std::optional<SoundFontHeaders> headers = readHeaders(state->fd, state->size(), abandon, why);
    if (!headers)
        return nullptr;
    state->headers = std::move(*headers);
    std::lock_guard lock(heldMutex);
    for (HeldFile& f : heldFiles) {
        if (same(f)) { // held by another synth meanwhile
            ++f.users;
            return f.state;
        }
    }
    heldFiles.push_back({state, 1});
    return state;
}

void releaseFile(const std::shared_ptr<HeldSoundFont>& state)
{
    std::lock_guard lock(heldMutex);
    auto it = std::find_if(heldFiles.begin(), heldFiles.end(),
                           [&](const HeldFile& f) { return f.state == state; });
    if (it != heldFiles.end() && --it->users == 0)
        heldFiles.erase(it);
}

// Names under which FluidSynth opens a held file: for each synth one for the whole file, and
// one for the file with another preset list, which it gives to each list it loads, so that
// FluidSynth's sample cache (by file name) holds a sample once for all of them.
struct ListedFile
{
    std::string name;
    std::shared_ptr<HeldSoundFont> held;
    std::shared_ptr<const View> view; // none: the file as it is
    Abandon abandon;
};
std::vector<ListedFile> listedFiles;

void forgetName(const std::string& name)
{
    std::lock_guard lock(heldMutex);
    std::erase_if(listedFiles, [&](const ListedFile& l) { return l.name == name; });
}

// From now on FluidSynth reads `held` when it opens `name`, with `presetList` (a whole 'pdta'
// list chunk) in place of its own; with a null list, the file as it is.
bool nameFile(const std::string& name, const std::shared_ptr<HeldSoundFont>& held,
              const Abandon& abandon, const QByteArray& presetList)
{
    std::shared_ptr<View> view;
    if (!presetList.isNull()) {
        if (held->headers.presetListAt < 0)
            return false;
        view = std::make_shared<View>();
        const int64_t at = held->headers.presetListAt;
        const int64_t size = at + presetList.size();
        QByteArray riff = held->headers.segments.front().bytes; // "RIFF", its size, "sfbk"
        riff.detach();
        const uint32_t riffSize = uint32_t(size - 8);
        for (int i = 0; i < 4; ++i)
            riff[4 + i] = char((riffSize >> (8 * i)) & 0xFF);
        view->pieces.push_back({0, riff.size(), -1, riff});
        view->pieces.push_back({riff.size(), at - riff.size(), riff.size(), {}});
        view->pieces.push_back({at, presetList.size(), -1, presetList});
        view->size = size;
    }
    std::lock_guard lock(heldMutex);
    auto listed = std::find_if(listedFiles.begin(), listedFiles.end(),
                               [&](const ListedFile& l) { return l.name == name; });
    if (listed == listedFiles.end())
        listedFiles.push_back({name, held, std::move(view), abandon});
    else
        *listed = {name, held, std::move(view), abandon};
    return true;
}

void* fileOpen(const char* filename)
{
    noteFileCall();
    std::unique_ptr<FileHandle> handle(new (std::nothrow) FileHandle);
    if (!handle)
        return nullptr;
    {
        std::lock_guard lock(heldMutex);
        for (const ListedFile& l : listedFiles) {
            if (l.name == filename) {
                handle->held = l.held;
                handle->view = l.view;
                handle->abandon = l.abandon;
                handle->fd = l.held->fd;
                handle->fileSize = l.held->size();
                handle->size = l.view ? l.view->size : handle->fileSize;
                return handle.release();
            }
        }
    }
    struct stat st;
    handle->fd = openDescriptor(filename, &st);
    if (handle->fd < 0)
        return nullptr;
    handle->size = handle->fileSize = st.st_size;
    handle->ownsFd = true;
    return handle.release();
}

// Reads `count` bytes of the file itself at `at`: from the copy of the headers where it has
// them, else from the file while it is unchanged.
bool readFile(FileHandle* handle, char* to, int64_t count, int64_t at)
{
    const std::vector<SoundFontHeaders::Segment>* segments =
        handle->held ? &handle->held->headers.segments : nullptr;
    while (count > 0) {
        int64_t n = count;
        const SoundFontHeaders::Segment* from = nullptr;
        if (segments) {
            for (const SoundFontHeaders::Segment& seg : *segments) {
                const int64_t end = seg.offset + seg.bytes.size();
                if (at >= seg.offset && at < end) {
                    from = &seg;
                    n = std::min(n, end - at);
                    break;
                }
                if (seg.offset > at)
                    n = std::min(n, seg.offset - at);
            }
        }
        if (from) {
            std::memcpy(to, from->bytes.constData() + (at - from->offset), size_t(n));
        } else if (handle->held && !handle->held->unchanged()) {
            return false;
        } else {
            if (handle->held &&
                (at < handle->held->headers.samplesAt || at + n > handle->held->headers.samplesEnd))
                headerReads.fetch_add(1, std::memory_order_relaxed);
            if (n >= FileHandle::BlockSize / 4) {
                if (!preadAll(handle->fd, to, n, at))
                    return false;
            } else {
                if (at < handle->blockAt || at + n > handle->blockAt + handle->blockLength) {
                    if (!handle->block)
                        handle->block.reset(new (std::nothrow) char[FileHandle::BlockSize]);
                    if (!handle->block)
                        return false;
                    handle->blockAt = at;
                    handle->blockLength = 0;
                    const int64_t want = std::min(FileHandle::BlockSize, handle->fileSize - at);
                    while (handle->blockLength < want) {
                        const ssize_t got =
                            ::pread(handle->fd, handle->block.get() + handle->blockLength,
                                    size_t(want - handle->blockLength),
                                    handle->blockAt + handle->blockLength);
                        if (got < 0 && errno == EINTR)
                            continue;
                        if (got <= 0)
                            break;
                        handle->blockLength += got;
                    }
                    if (handle->blockLength < n)
                        return false;
                }
                std::memcpy(to, handle->block.get() + (at - handle->blockAt), size_t(n));
            }
        }
        to += n;
        count -= n;
        at += n;
    }
    return true;
}

int fileRead(void* buffer, fluid_long_long_t count, void* h)
{
    noteFileCall();
    allSampleReads.fetch_add(1, std::memory_order_relaxed);
    auto* handle = static_cast<FileHandle*>(h);
    auto* to = static_cast<char*>(buffer);
    if (count < 0 || handle->pos + count > handle->size ||
        (handle->abandon && handle->abandon->load()))
        return FLUID_FAILED;
    if (!handle->view) {
        if (!readFile(handle, to, count, handle->pos))
            return FLUID_FAILED;
        handle->pos += count;
        return FLUID_OK;
    }
    for (const View::Piece& piece : handle->view->pieces) {
        if (count == 0)
            break;
        if (handle->pos < piece.at || handle->pos >= piece.at + piece.length)
            continue;
        const int64_t n = std::min<int64_t>(count, piece.at + piece.length - handle->pos);
        if (piece.fileAt < 0)
            std::memcpy(to, piece.bytes.constData() + (handle->pos - piece.at), size_t(n));
        else if (!readFile(handle, to, n, piece.fileAt + (handle->pos - piece.at)))
            return FLUID_FAILED;
        to += n;
        count -= n;
        handle->pos += n;
    }
    return count == 0 ? FLUID_OK : FLUID_FAILED;
}

int fileSeek(void* h, fluid_long_long_t offset, int origin)
{
    noteFileCall();
    auto* handle = static_cast<FileHandle*>(h);
    int64_t base = 0;
    if (origin == SEEK_CUR)
        base = handle->pos;
    else if (origin == SEEK_END)
        base = handle->size;
    else if (origin != SEEK_SET)
        return FLUID_FAILED;
    if (offset < -base || offset > INT64_MAX - base)
        return FLUID_FAILED;
    handle->pos = base + offset;
    return FLUID_OK;
}

fluid_long_long_t fileTell(void* h)
{
    noteFileCall();
    return static_cast<FileHandle*>(h)->pos;
}

int fileClose(void* h)
{
    noteFileCall();
    auto* handle = static_cast<FileHandle*>(h);
    if (handle->ownsFd)
        ::close(handle->fd);
    delete handle;
    return FLUID_OK;
}

} // namespace

void Synth::installLogHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        fluid_set_log_function(FLUID_PANIC, logLine, nullptr);
        fluid_set_log_function(FLUID_ERR, logLine, nullptr);
        fluid_set_log_function(FLUID_WARN, logLine, nullptr);
        fluid_set_log_function(FLUID_INFO, logLine, nullptr);
        fluid_set_log_function(FLUID_DBG, logLine, nullptr);
#ifdef QUAVORIN_HAVE_ALSA
        snd_lib_error_set_handler(alsaQuiet);
#endif
    });
}

void Synth::markAudioThread()
{
    audioThread = true;
}

bool Synth::takeJackRateMismatch()
{
    return jackRateMismatch.exchange(false);
}

void Synth::quietThisThread()
{
    quietThread = true;
}

Synth::QuietLog::QuietLog()
{
    quietDepth.fetch_add(1, std::memory_order_relaxed);
}
Synth::QuietLog::~QuietLog()
{
    quietDepth.fetch_sub(1, std::memory_order_relaxed);
}

void Synth::configure(fluid_settings_t* s)
{
    fluid_settings_setnum(s, "synth.sample-rate", SampleRate);
    // Once audio runs only the render thread calls into the synth, so FluidSynth's API lock
    // is not needed; without it no call made from the render callback can block.
    fluid_settings_setint(s, "synth.threadsafe-api", 0);
    // Samples are read per preset, and only those of the presets a track can select are in
    // memory (see Synth::presetsFor and PresetPinner).
    fluid_settings_setint(s, "synth.dynamic-sample-loading", 1);
    fluid_settings_setint(s, "audio.period-size", PeriodFrames);
    fluid_settings_setint(s, "audio.periods", 2);
    fluid_settings_setstr(s, "audio.sample-format", "float");
}

Synth::Synth()
{
    installLogHandler();
    static std::atomic<int> synths{0};
    m_listedNumber = ++synths;
    // Sample data comes and goes with the presets pinned, in blocks of up to megabytes. Left
    // to itself glibc moves its threshold for mapping a block of its own up to the largest block
    // freed, after which such blocks come from the heap and what they free stays resident;
    // a fixed threshold gives every freed sample back to the system.
    static std::once_flag mallocOnce;
    std::call_once(mallocOnce, [] { mallopt(M_MMAP_THRESHOLD, 16 * 1024); });
    m_settings.reset(new_fluid_settings());
    if (!m_settings) {
        qCWarning(lcSound, "cannot create the FluidSynth settings");
        return;
    }
    configure(m_settings.get());
    m_synth.reset(new_fluid_synth(m_settings.get()));
    if (!m_synth) {
        qCWarning(lcSound, "cannot create the FluidSynth synthesizer");
        return;
    }
    // The SoundFont loader of FluidSynth's own, reading through our file calls; the synth owns it.
    if (fluid_sfloader_t* loader = new_fluid_defsfloader(m_settings.get())) {
        fluid_sfloader_set_callbacks(loader, fileOpen, fileRead, fileSeek, fileTell, fileClose);
        fluid_synth_add_sfloader(m_synth.get(), loader);
    }
}

// The synth goes before its settings, and before the file it reads.
Synth::~Synth()
{
    m_synth.reset();
    forgetName(m_listedName);
    forgetName(m_wholeName);
    if (m_held)
        releaseFile(m_held);
}

uint64_t Synth::renderThreadReads()
{
    return renderReads.load(std::memory_order_relaxed);
}

uint64_t Synth::sampleReads()
{
    return allSampleReads.load(std::memory_order_relaxed);
}

uint64_t Synth::headerFileReads()
{
    return headerReads.load(std::memory_order_relaxed);
}

bool Synth::soundFontUnusable() const
{
    const HeldSoundFont* held = m_loaded.load(std::memory_order_acquire);
    return held && held->changed.load(std::memory_order_relaxed);
}

Synth::RenderScope::RenderScope()
{
    ++renderDepth;
}
Synth::RenderScope::~RenderScope()
{
    --renderDepth;
}

bool Synth::loadSoundFont(const QByteArray& path, QString* error)
{
    if (!m_synth) {
        *error = QStringLiteral("no synthesizer");
        return false;
    }
    const FirstError reason;
    QString why;
    bool opened = false;
    m_held = isRegularFile(path) ? holdFile(path, m_abandon, &why, &opened) : nullptr;
    if (!m_held) {
        if (abandoned())
            error->clear();
        else if (opened || !isRegularFile(path))
            *error = why.isEmpty()
                         ? QStringLiteral("%1 is not a SoundFont").arg(printablePath(path))
                         : QStringLiteral("the SoundFont %1 is damaged (%2)")
                               .arg(printablePath(path), why);
        else
            *error =
                QStringLiteral("cannot open the SoundFont %1 (%2)").arg(printablePath(path), why);
        return false;
    }
    // FluidSynth is given the SoundFont with a preset list of only what a reset selects; each
    // track then brings a list of its own (pinPresets). A list that PresetList does not read
    // is left as it is, and FluidSynth describes every preset of it.
    m_presetList.reset();
    const std::string name = path.toStdString() + "/(" + std::to_string(m_listedNumber);
    m_listedName = name + " preset list)";
    m_wholeName = name + " whole)";
    if (!m_loadWhole)
        m_presetList = PresetList::read(m_held->headers.presetList());
    if (m_presetList) {
        for (const PresetList::Preset& p : m_presetList->presets())
            if (p.bank < PresetSet::Banks && p.program < PresetSet::Programs)
                m_present.add(p.bank, p.program);
        m_base = resetPresets();
        if (!nameFile(m_listedName, m_held, m_abandon, presetListOf(m_base)))
            m_presetList.reset();
    }
    // Reads only the SoundFont's headers, and the samples of the presets that the channels
    // select on a reset.
    int id =
        m_presetList ? fluid_synth_sfload(m_synth.get(), m_listedName.c_str(), 1) : FLUID_FAILED;
    if (id == FLUID_FAILED && !abandoned()) {
        forgetName(m_listedName);
        m_presetList.reset();
        nameFile(m_wholeName, m_held, m_abandon, {});
        id = fluid_synth_sfload(m_synth.get(), m_wholeName.c_str(), 1);
    }
    if (id == FLUID_FAILED) {
        forgetName(m_listedName);
        forgetName(m_wholeName);
        releaseFile(m_held);
        m_held.reset();
        error->clear();
        if (abandoned())
            return false;
        *error = QStringLiteral("cannot load the SoundFont %1").arg(printablePath(path));
        if (!reason.text().isEmpty())
            *error += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(reason.text()));
        return false;
    }
    m_soundFontId = id;
    m_soundFontPath = path;
    m_loaded.store(m_held.get(), std::memory_order_release);
    if (m_presetList) {
        m_fonts.push_back({id, m_base, {}});
        pinBase();
        return true;
    }
    m_present = {};
    if (fluid_sfont_t* font = fluid_synth_get_sfont_by_id(m_synth.get(), id)) {
        fluid_sfont_iteration_start(font);
        while (fluid_preset_t* p = fluid_sfont_iteration_next(font)) {
            const int bank = fluid_preset_get_banknum(p);
            const int program = fluid_preset_get_num(p);
            // Banks above 128 cannot be reached with the bank select styles in use.
            if (bank >= 0 && bank < PresetSet::Banks && program >= 0 &&
                program < PresetSet::Programs)
                m_present.add(bank, program);
        }
    }
    m_base = resetPresets();
    m_fonts.push_back({id, m_present, {}});
    pinBase();
    return true;
}

// A reset selects 0:0 on melodic channels and 128:0 on drum channels, with no substitute.
PresetSet Synth::resetPresets() const
{
    PresetSet base;
    if (m_present.contains(0, 0))
        base.add(0, 0);
    if (m_present.contains(128, 0))
        base.add(128, 0);
    return base;
}

void Synth::pinBase()
{
    pinPresets(m_base, {});
}

QByteArray Synth::presetListOf(const PresetSet& set) const
{
    return m_presetList->subset([&set](int bank, int program) {
        return bank < PresetSet::Banks && program < PresetSet::Programs &&
               set.contains(bank, program);
    });
}

// fluid_synth_program_change: the bank, or 128 on a drum channel; when that is missing, 128:0
// on a drum channel, else 0:program, then 0:0. -1: none.
int Synth::pick(int bank, int program, bool drum) const
{
    auto key = [](int b, int p) { return b * PresetSet::Programs + p; };
    if (drum) {
        if (m_present.contains(128, program))
            return key(128, program);
        return m_present.contains(128, 0) ? key(128, 0) : -1;
    }
    if (m_present.contains(bank, program))
        return key(bank, program);
    if (m_present.contains(0, program))
        return key(0, program);
    return m_present.contains(0, 0) ? key(0, 0) : -1;
}

namespace {

// What a song can make one channel hold: the banks and programs it asks for, and whether it
// can be a melodic or a drum channel. Every bank is taken with every program: a superset of
// what plays, as cheap to find as it is safe, and exact for the files met in practice.
struct ChannelReach
{
    std::bitset<PresetSet::Banks> banks;
    std::bitset<PresetSet::Programs> programs;
    bool melodic = false;
    bool drum = false;
};

// F0 41 <dev> 42 12 40 1x 15 <mode> ...: a GS part used for rhythm (1, 2) or not (0); the
// part number maps to a channel as FluidSynth maps it.
bool gsRhythmPart(const uint8_t* d, size_t size, int* channel, bool* drum)
{
    if (size < 8 || d[0] != 0x41 || d[2] != 0x42 || d[3] != 0x12 || d[4] != 0x40 ||
        (d[5] & 0xF0) != 0x10 || d[6] != 0x15)
        return false;
    const int part = d[5] & 0x0F;
    *channel = part >= 0x0A ? part : (part == 0 ? 9 : part - 1);
    *drum = d[7] != 0;
    return true;
}

// F0 43 1n 4C 00 00 7E|7F 00: XG system on, after which bank select MSB 120-127 makes a
// channel a drum channel and the LSB picks the bank.
bool xgReset(const uint8_t* d, size_t size)
{
    return size >= 7 && d[0] == 0x43 && (d[1] & 0xF0) == 0x10 && d[2] == 0x4C && d[3] == 0 &&
           d[4] == 0 && (d[5] == 0x7E || d[5] == 0x7F);
}

} // namespace

PresetSet Synth::presetsFor(const smf::Song& song) const
{
    std::array<ChannelReach, 16> reach;
    for (int ch = 0; ch < 16; ++ch) {
        reach[ch].banks.set(0);
        reach[ch].programs.set(0); // a reset, a rhythm-part switch
        reach[ch].melodic = ch != 9;
        reach[ch].drum = ch == 9;
    }
    reach[9].banks.set(128); // channel 9 keeps the drum bank if it turns melodic
    // The bank select style outlives a track, so XG's may hold from any earlier one: it is
    // assumed as soon as the song could set it, and whenever an earlier song did.
    bool xg = m_xgSeen.load(std::memory_order_relaxed);
    std::array<std::bitset<128>, 16> msb, lsb;
    for (const smf::Event& e : song.events) {
        const int ch = e.status & 0x0F;
        switch (e.status & 0xF0) {
        case 0xB0:
            if ((e.a & 0x7F) == 0)
                msb[ch].set(e.b & 0x7F);
            else if ((e.a & 0x7F) == 32)
                lsb[ch].set(e.b & 0x7F);
            continue;
        case 0xC0:
            reach[ch].programs.set(e.a & 0x7F);
            continue;
        default:
            break;
        }
        if (e.status != 0xF0 && e.status != 0xF7)
            continue;
        if (uint64_t(e.offset) + e.size > song.payload.size())
            continue;
        const uint8_t* d = song.payload.data() + e.offset;
        size_t size = e.size;
        if (e.status == 0xF7 && size > 0 && d[0] == 0xF0) {
            ++d;
            --size;
        }
        int channel = 0;
        bool drum = false;
        if (gsRhythmPart(d, size, &channel, &drum)) {
            (drum ? reach[channel].drum : reach[channel].melodic) = true;
        } else if (xgReset(d, size)) {
            xg = true;
        }
    }
    if (xg)
        m_xgSeen.store(true, std::memory_order_relaxed);
    for (int ch = 0; ch < 16; ++ch) {
        ChannelReach& r = reach[ch];
        for (size_t v = 0; v < 128; ++v)
            if (msb[ch].test(v))
                r.banks.set(v); // GS: bank select MSB, on a melodic channel
        if (xg) {
            for (size_t v = 0; v < 128; ++v) {
                if (lsb[ch].test(v))
                    r.banks.set(v);
                if (msb[ch].test(v))
                    (v >= 120 ? r.drum : r.melodic) = true;
            }
        }
    }

    PresetSet set = m_base;
    for (const ChannelReach& r : reach) {
        for (size_t p = 0; p < 128; ++p) {
            if (!r.programs.test(p))
                continue;
            if (r.drum)
                if (const int k = pick(128, int(p), true); k >= 0)
                    set.add(k / PresetSet::Programs, k % PresetSet::Programs);
            if (!r.melodic)
                continue;
            for (size_t b = 0; b < size_t(PresetSet::Banks); ++b)
                if (r.banks.test(b))
                    if (const int k = pick(int(b), int(p), false); k >= 0)
                        set.add(k / PresetSet::Programs, k % PresetSet::Programs);
        }
    }
    return set;
}

PresetSet Synth::pinnedPresets() const
{
    std::lock_guard lock(m_pinnedMutex);
    return m_pinned;
}

Synth::PinResult Synth::pinPresets(const PresetSet& wanted, const PresetSet& keep, bool atRest)
{
    if (!m_synth || m_soundFontId < 0)
        return {};
    const FirstError reason;
    // Checked before anything new is read; a change noticed while reading fails the reads
    // from then on, and FluidSynth disables the samples it could not read.
    const bool readable = m_held->unchanged();
    const bool reads = !wanted.without(pinnedPresets()).empty();
    PinResult result = pinInFonts(wanted, keep, atRest, readable);
    if (!m_held->unchanged()) {
        // What was pinned before plays on; what was read as the file changed may lack samples.
        result.soundFontUnusable = true;
        if (reads)
            result.allPinned = false;
        if (!m_held->told.exchange(true))
            qCWarning(lcSound,
                      "the SoundFont %s has changed on disk; nothing more is read from it, so "
                      "instruments not loaded yet cannot play",
                      qPrintable(printablePath(m_soundFontPath)));
    } else if (!reason.text().isEmpty() && !m_warnedUnreadable && !abandoned()) {
        // FluidSynth has disabled the samples it could not read; the rest plays.
        m_warnedUnreadable = true;
        qCWarning(lcSound,
                  "cannot read all samples of the SoundFont %s (%s); some instruments "
                  "play silently",
                  qPrintable(printablePath(m_soundFontPath)), reason.text().constData());
    }
    return result;
}

// The presets a track can select are pinned in the font that lists them. With the whole list
// there is one font, listing them all; with preset lists (see PresetList), a preset no loaded
// font lists comes in a font of its own, loaded from a list of what is missing, and a channel
// finds a preset in whichever font lists it (FluidSynth searches them all, the newest first),
// so which font that is makes no difference to the sound.
//
// Presets no track needs are unpinned only while no voice sounds. A sample that a voice still
// holds would be freed later by the next thread to call into the synth (the render thread);
// and FluidSynth 2.3.1 counts a sample read again before that voice has ended twice in its
// sample cache, so that it stays in memory for good. A preset that a channel holds would go at
// the next reset, on the render thread. Those wait for another time. A font left with nothing
// pinned goes, while no track plays: unloading a font takes away the presets of the channels
// that have had no program change since their last reset.
Synth::PinResult Synth::pinInFonts(const PresetSet& wanted, const PresetSet& keep, bool atRest,
                                   bool readable)
{
    fluid_synth_t* s = m_synth.get();
    PinResult result;
    PresetSet missing = wanted;
    for (const Font& f : m_fonts)
        missing = missing.without(f.pinned);
    if (!readable && !missing.empty()) {
        result.allPinned = false;
        missing = {};
    }
    for (Font& f : m_fonts) {
        PresetSet again = missing; // listed here and not pinned: pinned here
        again &= f.listed;
        again.forEach([&](int bank, int program) {
            // A sample that cannot be read is disabled and the pin still holds. It fails only
            // when FluidSynth cannot open the file or runs out of memory; the preset is then
            // left half-counted, and a channel that selected it would read (or play a sample
            // without data) while rendering: the caller lets no track that needs it play.
            if (fluid_synth_pin_preset(s, f.id, bank, program) == FLUID_OK)
                f.pinned.add(bank, program);
            else
                result.allPinned = false;
        });
        missing = missing.without(again);
    }
    if (!missing.empty() && m_presetList)
        loadFont(missing, &result);

    PresetSet needed = wanted;
    needed |= keep;
    needed |= m_base;
    bool dropping = false;
    for (const Font& f : m_fonts)
        dropping = dropping || !f.pinned.without(needed).empty();
    if (dropping && fluid_synth_get_active_voice_count(s) > 0) {
        result.allUnpinned = false;
    } else if (dropping) {
        struct Held
        {
            int font, bank, program;
        };
        std::vector<Held> held;
        for (int ch = 0; ch < fluid_synth_count_midi_channels(s); ++ch) {
            if (fluid_preset_t* p = fluid_synth_get_channel_preset(s, ch)) {
                const int bank = fluid_preset_get_banknum(p), program = fluid_preset_get_num(p);
                if (bank >= 0 && bank < PresetSet::Banks && program >= 0 &&
                    program < PresetSet::Programs)
                    held.push_back({fluid_sfont_get_id(fluid_preset_get_sfont(p)), bank, program});
            }
        }
        for (Font& f : m_fonts) {
            PresetSet drop = f.pinned.without(needed);
            for (const Held& h : held) {
                if (h.font == f.id && drop.contains(h.bank, h.program)) {
                    drop.remove(h.bank, h.program);
                    result.allUnpinned = false;
                }
            }
            drop.forEach([&](int bank, int program) {
                fluid_synth_unpin_preset(s, f.id, bank, program);
                f.pinned.remove(bank, program);
                result.unpinnedSome = true;
            });
        }
    }
    // The first font holds what resets select, for good.
    const int first = m_fonts.front().id;
    std::erase_if(m_fonts, [&](const Font& f) {
        if (f.id == first || !f.pinned.empty())
            return false;
        if (!atRest) {
            result.allUnpinned = false;
            return false;
        }
        fluid_synth_sfunload(s, f.id, 0);
        result.unpinnedSome = true;
        return true;
    });
    m_soundFontId = m_fonts.back().id;

    PresetSet pinned;
    for (const Font& f : m_fonts)
        pinned |= f.pinned;
    std::lock_guard lock(m_pinnedMutex);
    m_pinned = pinned;
    return result;
}

// Loads the SoundFont as a font of its own, from a list of `presets`, and pins them all there.
// False when FluidSynth could not load it: a channel that asks for a preset no font lists gets
// FluidSynth's substitute, which is pinned.
bool Synth::loadFont(const PresetSet& presets, PinResult* result)
{
    fluid_synth_t* s = m_synth.get();
    const int id = nameFile(m_listedName, m_held, m_abandon, presetListOf(presets))
                       ? fluid_synth_sfload(s, m_listedName.c_str(), 0)
                       : FLUID_FAILED;
    if (id == FLUID_FAILED) {
        result->allPinned = false;
        if (!m_warnedPresetList && !abandoned() && !soundFontUnusable()) {
            m_warnedPresetList = true;
            qCWarning(lcSound, "cannot load the instruments of a track from the SoundFont %s",
                      qPrintable(printablePath(m_soundFontPath)));
        }
        return false;
    }
    Font font{id, presets, {}};
    presets.forEach([&](int bank, int program) {
        // As in pinInFonts: a failed pin leaves the preset half-counted; no track that needs
        // it may play.
        if (fluid_synth_pin_preset(s, id, bank, program) == FLUID_OK)
            font.pinned.add(bank, program);
        else
            result->allPinned = false;
    });
    m_fonts.push_back(font);
    m_soundFontId = id;
    result->unpinnedSome = true; // FluidSynth has freed what it read the list into
    return true;
}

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

uint64_t PresetPinner::prepare(std::shared_ptr<const void> owner, const smf::Song& song)
{
    std::unique_lock lock(m_mutex);
    if (m_started && m_mode == Off)
        return 0;
    if (!m_started) {
        // The SoundFont still loads: the presets are found once it has.
        m_jobs.push_back(Job{++m_tickets, std::move(owner), &song, {}, false});
        return m_tickets;
    }
    lock.unlock();
    const PresetSet wanted = m_synth.presetsFor(song);
    const bool cached = wanted.without(m_synth.pinnedPresets()).empty();
    lock.lock();
    if (cached && m_jobs.empty() && !m_busy) {
        remember(wanted);
        return 0;
    }
    m_jobs.push_back(Job{++m_tickets, {}, nullptr, wanted, true});
    const uint64_t ticket = m_tickets;
    lock.unlock();
    if (m_mode == OwnThread)
        m_wake.notify_all();
    else
        work();
    return ticket;
}

// Window's thread, under m_mutex: `set` is the newest track's.
void PresetPinner::remember(const PresetSet& set)
{
    if (!m_recent.empty() && m_recent.front() == set)
        return;
    m_recent.push_front(set);
    if (m_recent.size() > CachedTracks + 1) {
        m_recent.pop_back();
        m_unpinDue = true;
    }
}

void PresetPinner::work()
{
    std::unique_lock lock(m_mutex);
    if (m_mode != Inline || (m_jobs.empty() && !m_unpinDue))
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
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_jobs.empty()) {
            // Presets left over are unpinned when the render thread rests between tracks.
            if (m_unpinDue)
                m_wake.wait_for(lock, std::chrono::milliseconds(100));
            else
                m_wake.wait(lock);
            if (m_stop)
                break;
            if (m_jobs.empty() && !m_unpinDue)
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
bool PresetPinner::borrow(int timeoutMs)
{
    m_sequencer.askLend();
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
    PresetSet wanted;
    uint64_t ticket = 0;
    bool any = false;
    for (Job& job : jobs) {
        if (!job.planned)
            job.set = m_synth.presetsFor(*job.song);
        wanted |= job.set;
        ticket = std::max(ticket, job.ticket);
        any = true;
    }
    PresetSet keep;
    {
        std::lock_guard lock(m_mutex);
        for (const Job& job : jobs)
            remember(job.set);
        for (const PresetSet& s : m_recent)
            keep |= s;
        m_busy = true;
        m_unpinDue = false;
    }
    Synth::PinResult result;
    result.allUnpinned = false;
    if (!lend || borrow(any ? -1 : 20)) {
        result = m_synth.pinPresets(wanted, keep, lend || m_sequencer.resting());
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
    // stay resident: it goes back to the system, off the render thread and after the lend.
    if (result.unpinnedSome)
        malloc_trim(0);
    std::lock_guard lock(m_mutex);
    m_busy = false;
    if (!result.allUnpinned)
        m_unpinDue = true;
}

std::vector<QByteArray> Synth::defaultSoundFontPaths()
{
    std::vector<QByteArray> paths = {
        "/usr/share/sounds/sf2/default-GM.sf2",  "/usr/share/sounds/sf2/FluidR3_GM.sf2",
        "/usr/share/soundfonts/default.sf2",     "/usr/share/soundfonts/FluidR3_GM.sf2",
        "/usr/share/sounds/sf2/TimGM6mb.sf2",    "/usr/share/soundfonts/FluidR3_GM2-2.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",  "/usr/share/sounds/sf3/MuseScore_General.sf3",
        "/usr/share/soundfonts/default.sf3",     "/usr/share/sounds/sf2/FluidR3_GS.sf2",
        "/usr/share/soundfonts/FluidR3_GS.sf2",  "/usr/share/sounds/sf2/GeneralUser_GS.sf2",
        "/usr/share/soundfonts/GeneralUser.sf2",
    };
    // The font FluidSynth itself was built to use, if it is not among the above.
    FluidPtr<fluid_settings_t> s(new_fluid_settings());
    char* builtIn = nullptr;
    if (s && fluid_settings_dupstr(s.get(), "synth.default-soundfont", &builtIn) == FLUID_OK &&
        builtIn) {
        QByteArray p(builtIn);
        fluid_free(builtIn);
        if (!p.isEmpty() && std::find(paths.begin(), paths.end(), p) == paths.end())
            paths.push_back(p);
    }
    return paths;
}

// A regular file first: reading the header of a named pipe or a device could block.
bool Synth::isSoundFont(const QByteArray& path, QString* why)
{
    QString reason;
    struct stat st;
    const UniqueFd fd(isRegularFile(path) ? openDescriptor(path.constData(), &st) : -1);
    const bool taken = fd.isValid() && readHeaders(fd.get(), st.st_size, {}, &reason);
    if (!fd.isValid() && isRegularFile(path))
        reason = QString::fromLocal8Bit(std::strerror(errno));
    if (why)
        *why = reason;
    return taken;
}

QByteArray Synth::findDefaultSoundFont()
{
    for (const QByteArray& p : defaultSoundFontPaths())
        if (isSoundFont(p))
            return p;
    return {};
}
