#include "soundfontfiles.h"

#include "fluidptr.h"
#include "renderthread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<uint64_t> renderReads{0};
std::atomic<uint64_t> allSampleReads{0};
std::atomic<uint64_t> sampleBytes{0};
std::atomic<uint64_t> headerReads{0};

bool isRegularFile(const QByteArray& path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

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
    if (RenderThread::rendering())
        renderReads.fetch_add(1, std::memory_order_relaxed);
}

// Never waits: a named pipe or a device put in the file's place is refused, not opened for
// reading (that could block until a writer comes).
UniqueFd openRegular(const char* path, struct stat* st)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.isValid() && (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))) {
        fd = UniqueFd();
        errno = EINVAL;
    }
    return fd;
}

std::optional<SoundFontHeaders> readHeaders(int fd, int64_t size,
                                            const SoundFontFiles::Abandon& abandon, QString* why)
{
    return SoundFontHeaders::read(
        size,
        [&](char* to, int64_t count, int64_t at) {
            return !(abandon && abandon->load()) && preadAll(fd, to, count, at);
        },
        why);
}

} // namespace

// False once the file is no longer what was loaded: another size, modification time or
// identity, or a change of status while it stays where it was with the same links (a rename
// or a removal changes the status time too, and leaves the loaded file as it was).
bool SoundFontFile::unchanged()
{
    if (changed.load(std::memory_order_relaxed))
        return false;
    struct stat now;
    bool same = ::fstat(file.get(), &now) == 0 && now.st_dev == loaded.st_dev &&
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

// The file with its preset list replaced by one that lists fewer presets (see PresetList):
// pieces in order, each from the file or from memory.
struct RelistedFile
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

// A file FluidSynth has open.
struct SoundFontFiles::Handle
{
    int fd = -1;
    UniqueFd own;         // a file FluidSynth named itself
    int64_t size = 0;     // what FluidSynth sees: the file's, or its relisted one's
    int64_t fileSize = 0; // the file's
    int64_t pos = 0;
    std::shared_ptr<SoundFontFile> held; // none: a file FluidSynth named itself
    std::shared_ptr<const RelistedFile> relisted;
    SoundFontFiles::Abandon abandon;
    // FluidSynth reads the preset lists a few bytes at a time: small reads come from a block
    // read ahead, as stdio would do, rather than a system call each.
    static constexpr int64_t BlockSize = 64 * 1024;
    std::unique_ptr<char[]> block;
    int64_t blockAt = 0;
    int64_t blockLength = 0;

    bool readFile(char* to, int64_t count, int64_t at);
    bool readBlock(int64_t at);
};

// Never destroyed: the loudness worker's synth may still read, or let go of its file, while
// the program exits.
SoundFontFiles& SoundFontFiles::instance()
{
    static SoundFontFiles* files = new SoundFontFiles;
    return *files;
}

// Another synth's copy serves while it is the file at `path` and unchanged. Under m_mutex.
std::shared_ptr<SoundFontFile> SoundFontFiles::sharedHold(const QByteArray& path)
{
    for (Held& h : m_held) {
        struct stat st;
        if (h.file->path == path.toStdString() && ::stat(path.constData(), &st) == 0 &&
            st.st_dev == h.file->loaded.st_dev && st.st_ino == h.file->loaded.st_ino &&
            h.file->unchanged()) {
            ++h.users;
            return h.file;
        }
    }
    return nullptr;
}

std::shared_ptr<SoundFontFile> SoundFontFiles::hold(const QByteArray& path, const Abandon& abandon,
                                                    QString* why, bool* opened)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto file = sharedHold(path))
            return file;
    }
    // Read without the lock: other synths' files stay usable meanwhile.
    auto file = std::make_shared<SoundFontFile>();
    file->path = path.toStdString();
    file->file = openRegular(path.constData(), &file->loaded);
    *opened = file->file.isValid();
    if (!*opened) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    std::optional<SoundFontHeaders> headers =
        readHeaders(file->file.get(), file->size(), abandon, why);
    if (!headers)
        return nullptr;
    file->headers = std::move(*headers);
    std::lock_guard lock(m_mutex);
    if (auto shared = sharedHold(path)) // held by another synth meanwhile
        return shared;
    file->serial = ++m_serials;
    m_held.push_back({file, 1});
    return file;
}

void SoundFontFiles::release(const std::shared_ptr<SoundFontFile>& file)
{
    std::lock_guard lock(m_mutex);
    auto it =
        std::find_if(m_held.begin(), m_held.end(), [&](const Held& h) { return h.file == file; });
    if (it != m_held.end() && --it->users == 0)
        m_held.erase(it);
}

void SoundFontFiles::name(const std::string& name, const std::shared_ptr<SoundFontFile>& file)
{
    std::lock_guard lock(m_mutex);
    auto named =
        std::find_if(m_names.begin(), m_names.end(), [&](const Name& n) { return n.name == name; });
    if (named == m_names.end())
        m_names.push_back({name, file, 1});
    else
        ++named->users;
}

void SoundFontFiles::forget(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_names, [&](Name& n) { return n.name == name && --n.users == 0; });
}

// Each file held under a path has names of its own: FluidSynth's sample cache must never give
// a file that replaced another the samples read from the one before.
std::string SoundFontFiles::wholeName(const SoundFontFile& file)
{
    return file.path + "/(" + std::to_string(file.serial) + " whole)";
}

std::string SoundFontFiles::listedName(const SoundFontFile& file)
{
    return file.path + "/(" + std::to_string(file.serial) + " preset list)";
}

namespace {
thread_local SoundFontFiles::Reads* currentReads = nullptr;
thread_local bool yieldingReads = false;

std::mutex sampleCache;
thread_local int sampleCacheDepth = 0;

// Lets the sample cache's lock go for the length of a read, where this thread holds it.
class CacheLetGo
{
public:
    CacheLetGo() : m_held(sampleCacheDepth > 0)
    {
        if (m_held)
            sampleCache.unlock();
    }
    ~CacheLetGo()
    {
        if (m_held)
            sampleCache.lock();
    }
    CacheLetGo(const CacheLetGo&) = delete;
    CacheLetGo& operator=(const CacheLetGo&) = delete;

private:
    bool m_held;
};
} // namespace

SoundFontFiles::CacheUse::CacheUse()
{
    if (sampleCacheDepth++ == 0)
        sampleCache.lock();
}

SoundFontFiles::CacheUse::~CacheUse()
{
    if (--sampleCacheDepth == 0)
        sampleCache.unlock();
}

SoundFontFiles::Yielding::Yielding() : m_outer(yieldingReads)
{
    yieldingReads = true;
}

SoundFontFiles::Yielding::~Yielding()
{
    yieldingReads = m_outer;
}

SoundFontFiles::Reads::Reads(Abandon abandon) : m_abandon(std::move(abandon)), m_outer(currentReads)
{
    currentReads = this;
}

SoundFontFiles::Reads::~Reads()
{
    currentReads = m_outer;
}

bool SoundFontFiles::Reads::relist(const std::string& name, const SoundFontFile& file,
                                   const QByteArray& presetList)
{
    if (file.headers.presetListAt < 0)
        return false;
    auto relisted = std::make_shared<RelistedFile>();
    const int64_t at = file.headers.presetListAt;
    const int64_t size = at + presetList.size();
    QByteArray riff = file.headers.segments.front().bytes; // "RIFF", its size, "sfbk"
    riff.detach();
    const uint32_t riffSize = uint32_t(size - 8);
    for (int i = 0; i < 4; ++i)
        riff[4 + i] = char((riffSize >> (8 * i)) & 0xFF);
    relisted->pieces.push_back({0, riff.size(), -1, riff});
    relisted->pieces.push_back({riff.size(), at - riff.size(), riff.size(), {}});
    relisted->pieces.push_back({at, presetList.size(), -1, presetList});
    relisted->size = size;
    m_name = name;
    m_relisted = std::move(relisted);
    return true;
}

void SoundFontFiles::readThrough(fluid_sfloader_t* loader)
{
    fluid_sfloader_set_callbacks(loader, open, read, seek, tell, close);
}

void* SoundFontFiles::open(const char* filename)
{
    noteFileCall();
    std::unique_ptr<Handle> handle(new (std::nothrow) Handle);
    if (!handle)
        return nullptr;
    SoundFontFiles& files = instance();
    {
        std::lock_guard lock(files.m_mutex);
        for (const Name& n : files.m_names) {
            if (n.name == filename) {
                const Reads* reads = currentReads;
                handle->held = n.file;
                if (reads && reads->m_relisted && reads->m_name == filename)
                    handle->relisted = reads->m_relisted;
                if (reads)
                    handle->abandon = reads->m_abandon;
                handle->fd = n.file->file.get();
                handle->fileSize = n.file->size();
                handle->size = handle->relisted ? handle->relisted->size : handle->fileSize;
                return handle.release();
            }
        }
    }
    struct stat st;
    handle->own = openRegular(filename, &st);
    if (!handle->own.isValid())
        return nullptr;
    handle->fd = handle->own.get();
    handle->size = handle->fileSize = st.st_size;
    return handle.release();
}

// Fills the read-ahead block from `at`. False when memory is short.
bool SoundFontFiles::Handle::readBlock(int64_t at)
{
    if (!block)
        block.reset(new (std::nothrow) char[BlockSize]);
    if (!block)
        return false;
    blockAt = at;
    blockLength = 0;
    const int64_t want = std::min(BlockSize, fileSize - at);
    while (blockLength < want) {
        const ssize_t got = ::pread(fd, block.get() + blockLength, size_t(want - blockLength),
                                    blockAt + blockLength);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        blockLength += got;
    }
    return true;
}

// Reads `count` bytes of the file itself at `at`: from the copy of the headers where it has
// them, else from the file while it is unchanged.
bool SoundFontFiles::Handle::readFile(char* to, int64_t count, int64_t at)
{
    const std::vector<SoundFontHeaders::Segment>* segments =
        held ? &held->headers.segments : nullptr;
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
        } else {
            if (held && (at < held->headers.samplesAt || at + n > held->headers.samplesEnd))
                headerReads.fetch_add(1, std::memory_order_relaxed);
            else if (held)
                sampleBytes.fetch_add(uint64_t(n), std::memory_order_relaxed);
            // The file is looked at before each read from the disk; what the block read ahead
            // holds was read while it was unchanged.
            if (n >= BlockSize / 4) {
                if ((held && !held->unchanged()) || !preadAll(fd, to, n, at))
                    return false;
            } else {
                if (at < blockAt || at + n > blockAt + blockLength) {
                    if ((held && !held->unchanged()) || !readBlock(at) || blockLength < n)
                        return false;
                }
                std::memcpy(to, block.get() + (at - blockAt), size_t(n));
            }
        }
        to += n;
        count -= n;
        at += n;
    }
    return true;
}

int SoundFontFiles::read(void* buffer, fluid_long_long_t count, void* h)
{
    noteFileCall();
    allSampleReads.fetch_add(1, std::memory_order_relaxed);
    auto* handle = static_cast<Handle*>(h);
    auto* to = static_cast<char*>(buffer);
    const CacheLetGo letGo;
    if (count < 0 || handle->pos + count > handle->size ||
        (handle->abandon && handle->abandon->load()))
        return FLUID_FAILED;
    // A yielding read waits for the other synth's reads to end, for 2 s at most: should
    // FluidSynth ever hold a lock of its own across a read, neither synth waits for good.
    for (int waited = 0;
         yieldingReads && handle->held && handle->held->pinning.load() > 0 && waited < 2000;
         ++waited) {
        if (handle->abandon && handle->abandon->load())
            return FLUID_FAILED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!handle->relisted) {
        if (!handle->readFile(to, count, handle->pos))
            return FLUID_FAILED;
        handle->pos += count;
        return FLUID_OK;
    }
    for (const RelistedFile::Piece& piece : handle->relisted->pieces) {
        if (count == 0)
            break;
        if (handle->pos < piece.at || handle->pos >= piece.at + piece.length)
            continue;
        const int64_t n = std::min<int64_t>(count, piece.at + piece.length - handle->pos);
        if (piece.fileAt < 0)
            std::memcpy(to, piece.bytes.constData() + (handle->pos - piece.at), size_t(n));
        else if (!handle->readFile(to, n, piece.fileAt + (handle->pos - piece.at)))
            return FLUID_FAILED;
        to += n;
        count -= n;
        handle->pos += n;
    }
    return count == 0 ? FLUID_OK : FLUID_FAILED;
}

int SoundFontFiles::seek(void* h, fluid_long_long_t offset, int origin)
{
    noteFileCall();
    auto* handle = static_cast<Handle*>(h);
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

fluid_long_long_t SoundFontFiles::tell(void* h)
{
    noteFileCall();
    return static_cast<Handle*>(h)->pos;
}

int SoundFontFiles::close(void* h)
{
    noteFileCall();
    delete static_cast<Handle*>(h);
    return FLUID_OK;
}

uint64_t SoundFontFiles::renderThreadReads()
{
    return renderReads.load(std::memory_order_relaxed);
}

uint64_t SoundFontFiles::sampleReads()
{
    return allSampleReads.load(std::memory_order_relaxed);
}

uint64_t SoundFontFiles::sampleBytesRead()
{
    return sampleBytes.load(std::memory_order_relaxed);
}

uint64_t SoundFontFiles::headerFileReads()
{
    return headerReads.load(std::memory_order_relaxed);
}

std::vector<QByteArray> SoundFontFiles::defaultPaths()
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
bool SoundFontFiles::isSoundFont(const QByteArray& path, QString* why)
{
    QString reason;
    struct stat st;
    const UniqueFd fd = isRegularFile(path) ? openRegular(path.constData(), &st) : UniqueFd();
    const bool taken = fd.isValid() && readHeaders(fd.get(), st.st_size, {}, &reason);
    if (!fd.isValid() && isRegularFile(path))
        reason = QString::fromLocal8Bit(std::strerror(errno));
    if (why)
        *why = reason;
    return taken;
}

QByteArray SoundFontFiles::findDefault()
{
    for (const QByteArray& p : defaultPaths())
        if (isSoundFont(p))
            return p;
    return {};
}
