#pragma once

#include "handles.h"
#include "soundfontheaders.h"

#include <QByteArray>
#include <QString>

#include <fluidsynth.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

// A SoundFont's file, opened once when it loads and read through this descriptor ever after
// with pread: samples come from the file that was loaded even if it is renamed or deleted on
// disk. Its layout is checked when it loads (SoundFontHeaders), and FluidSynth, which opens the
// file again for each preset it loads and reads its headers, gets them from the copy taken
// then: a file cut short or damaged later fails sample by sample (FluidSynth disables just
// those samples) and never half-way through a preset, which would leave a sample without data
// for a voice to play. A file written over in place is noticed before the next samples are
// read from it, and nothing more is read.
struct SoundFontFile
{
    std::string path;
    UniqueFd file;
    struct stat loaded = {};
    SoundFontHeaders headers;
    std::atomic<bool> changed{false};
    std::atomic<bool> told{false}; // the change has been said
    uint64_t serial = 0;           // which file held under `path` this is, from 1
    // Synths reading samples from it now that a yielding synth waits for (PresetPins).
    std::atomic<int> pinning{0};
    int64_t size() const { return loaded.st_size; }
    // False once the file is no longer what was loaded; any thread.
    bool unchanged();
};

// A SoundFont's file as FluidSynth reads it with another preset list.
struct RelistedFile;

// The SoundFont files the synths hold, and the names FluidSynth opens them under: FluidSynth
// is never given a file's own name, it opens each held file under names of its own that no file
// on disk can have (below the file's path, as if it were a folder), so that should its loader
// refuse the file, FluidSynth's other loaders find nothing to read either. Every synth holding
// the same file uses the same names: FluidSynth keeps the samples it reads in a cache keyed by
// the name, so a sample that two synths play is in memory once. What a synth's loads read
// besides (its preset list, its word that they are abandoned) goes with the thread that loads
// (Reads). Every call FluidSynth makes on a file is counted, and one made while a thread renders
// (RenderThread) is counted apart: there must never be one.
//
// FluidSynth's file calls carry no context, so the program has one set of them, made with the
// first synth (Synth's constructor asks for it) and kept until the program ends: it outlives
// every synth. Any thread.
class SoundFontFiles
{
public:
    static SoundFontFiles& instance();

    // A synth's word that its loads are abandoned: every read for it fails from then on.
    using Abandon = std::shared_ptr<const std::atomic<bool>>;

    // The file at `path` held open with its headers, shared with any synth that holds the
    // same unchanged file; null when it cannot be opened (`why`: the system's reason;
    // `opened` false) or is no SoundFont (`why`: what is wrong; empty when it has no SoundFont
    // header at all). Each file held is released once.
    std::shared_ptr<SoundFontFile> hold(const QByteArray& path, const Abandon& abandon,
                                        QString* why, bool* opened);
    void release(const std::shared_ptr<SoundFontFile>& file);

    // From now on FluidSynth reads `file` when it opens `name`, until each synth that named it
    // has forgotten it. The names of a held file, whole and with preset lists (Reads::relist).
    void name(const std::string& name, const std::shared_ptr<SoundFontFile>& file);
    void forget(const std::string& name);
    static std::string wholeName(const SoundFontFile& file);
    static std::string listedName(const SoundFontFile& file);

    // While it lives, what FluidSynth opens on the constructing thread is read for one synth:
    // every read fails once `abandon` is set. Scopes nest; the innermost holds.
    class Reads
    {
    public:
        explicit Reads(Abandon abandon);
        ~Reads();
        Reads(const Reads&) = delete;
        Reads& operator=(const Reads&) = delete;
        // From now on in this scope, FluidSynth opening `name` (named for `file`) reads
        // `presetList` (a whole 'pdta' list chunk) in place of the file's own; elsewhere it reads
        // the file as it is. False when the file has no preset list to replace.
        bool relist(const std::string& name, const SoundFontFile& file,
                    const QByteArray& presetList);

    private:
        friend class SoundFontFiles;
        Abandon m_abandon;
        std::string m_name;
        std::shared_ptr<const RelistedFile> m_relisted;
        Reads* m_outer;
    };

    // FluidSynth's sample cache, shared by every synth of the program, is not safe to use from
    // two threads at once: a sample found there is counted as used only after the cache's lock
    // is let go, so another synth letting the same sample go just then frees it under the
    // first, and two synths finding it at once may count it once. Every call that can look
    // samples up or let them go (loading a font, pinning, unpinning, unloading, deleting a
    // synth) is made while this lives. A read of the file lets the lock go while it reads (the
    // sample being read is not in the cache yet), so one synth's reads never hold up another's
    // pinning; the lock is never held while waiting for anything else. Scopes nest.
    class CacheUse
    {
    public:
        CacheUse();
        ~CacheUse();
        CacheUse(const CacheUse&) = delete;
        CacheUse& operator=(const CacheUse&) = delete;
    };

    // While it lives, each read on this thread waits while a synth that does not yield reads
    // samples of the same file (SoundFontFile::pinning). FluidSynth looks a sample up in its
    // cache and reads it without holding its lock, so two synths reading the same presets at
    // once, in step, would each read, and keep, most samples; this way only the sample being
    // read as the other synth began is read twice. Scopes nest.
    class Yielding
    {
    public:
        Yielding();
        ~Yielding();
        Yielding(const Yielding&) = delete;
        Yielding& operator=(const Yielding&) = delete;

    private:
        bool m_outer;
    };

    // Makes `loader` open files through the names given here (any other name: the file).
    static void readThrough(fluid_sfloader_t* loader);

    // Whether `path` is a regular file laid out as a SoundFont (SF2, or SF3), read in bounded
    // time and memory. When it is not, `why` says what is wrong, and is empty when it has no
    // SoundFont header at all.
    static bool isSoundFont(const QByteArray& path, QString* why = nullptr);
    // Where a General MIDI SoundFont usually lives on Debian, Fedora and Arch, in order.
    static std::vector<QByteArray> defaultPaths();
    // The first of those that is a SoundFont; empty when there is none.
    static QByteArray findDefault();

    // Calls made while a thread renders audio; it must stay 0. And all reads of sample data.
    static uint64_t renderThreadReads();
    static uint64_t sampleReads();
    // Bytes of sample data read from held files: what FluidSynth's sample cache did not have.
    static uint64_t sampleBytesRead();
    // Reads from a held file of anything but sample data: FluidSynth's reads of its headers
    // are served from the copy taken when it was held, so it must stay 0.
    static uint64_t headerFileReads();

private:
    SoundFontFiles() = default;
    struct Handle;
    static void* open(const char* filename);
    static int read(void* buffer, fluid_long_long_t count, void* handle);
    static int seek(void* handle, fluid_long_long_t offset, int origin);
    static fluid_long_long_t tell(void* handle);
    static int close(void* handle);

    struct Held
    {
        std::shared_ptr<SoundFontFile> file; // shared with the handles open on it
        int users = 0;
    };
    struct Name
    {
        std::string name;
        std::shared_ptr<SoundFontFile> file;
        int users = 0;
    };
    std::shared_ptr<SoundFontFile> sharedHold(const QByteArray& path);

    std::mutex m_mutex;
    std::vector<Held> m_held;
    std::vector<Name> m_names;
    uint64_t m_serials = 0;
};
