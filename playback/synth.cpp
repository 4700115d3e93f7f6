#include "synth.h"

#include "fluidlog.h"
#include "gsrhythm.h"
#include "logging.h"
#include "presetlist.h"

#include <malloc.h>
#include <mutex>
#include <sys/stat.h>

void Synth::configure(fluid_settings_t* s)
{
    fluid_settings_setnum(s, "synth.sample-rate", SampleRate);
    // Once audio runs only the render thread calls into the synth, so FluidSynth's API lock
    // is not needed; without it no call made from the render callback can block.
    fluid_settings_setint(s, "synth.threadsafe-api", 0);
    // Samples are read per preset, and only those of the presets a track can select are in
    // memory (see PresetReach and PresetPinner).
    fluid_settings_setint(s, "synth.dynamic-sample-loading", 1);
    // GS and XG files address their messages to device 16, a Sound Canvas's own; FluidSynth
    // answers only to its device id (0 by default) and to every device (127).
    fluid_settings_setint(s, "synth.device-id", SysexDevice);
    fluid_settings_setint(s, "audio.period-size", PeriodFrames);
    fluid_settings_setint(s, "audio.periods", 2);
    fluid_settings_setstr(s, "audio.sample-format", "float");
}

Synth::Synth(int sampleRate)
{
    FluidLog::install();
    SoundFontFiles::instance(); // made before this synth, it outlives it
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
    fluid_settings_setnum(m_settings.get(), "synth.sample-rate", sampleRate);
    m_synth.reset(new_fluid_synth(m_settings.get()));
    if (!m_synth) {
        qCWarning(lcSound, "cannot create the FluidSynth synthesizer");
        return;
    }
    // The SoundFont loader of FluidSynth's own, reading through our file calls; the synth owns it.
    if (fluid_sfloader_t* loader = new_fluid_defsfloader(m_settings.get())) {
        SoundFontFiles::readThrough(loader);
        fluid_synth_add_sfloader(m_synth.get(), loader);
    }
}

// The synth goes before its settings, and before the file it reads.
Synth::~Synth()
{
    {
        const SoundFontFiles::CacheUse cache; // its fonts let their samples go
        m_pins.reset();
        m_synth.reset();
    }
    letGo();
}

// Gives up the names and the file held for the SoundFont.
void Synth::letGo()
{
    SoundFontFiles& files = SoundFontFiles::instance();
    if (m_file) {
        files.forget(m_listedName);
        files.forget(m_wholeName);
        files.release(m_file);
    }
    m_file.reset();
}

bool Synth::soundFontUnusable() const
{
    const SoundFontFile* file = m_loaded.load(std::memory_order_acquire);
    return file && file->changed.load(std::memory_order_relaxed);
}

// Holds the SoundFont's file in m_file; when it cannot, says why in `error`.
bool Synth::holdFile(const QByteArray& path, QString* error)
{
    struct stat st;
    const bool regular = ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
    QString why;
    bool opened = false;
    m_file = regular ? SoundFontFiles::instance().hold(path, m_abandon, &why, &opened) : nullptr;
    if (m_file)
        return true;
    if (abandoned())
        error->clear();
    else if (opened || !regular)
        *error =
            why.isEmpty()
                ? QStringLiteral("%1 is not a SoundFont").arg(printablePath(path))
                : QStringLiteral("the SoundFont %1 is damaged (%2)").arg(printablePath(path), why);
    else
        *error = QStringLiteral("cannot open the SoundFont %1 (%2)").arg(printablePath(path), why);
    return false;
}

// FluidSynth is given the SoundFont with a preset list of only what a reset selects, with no
// zones; each track then brings a list of its own (PresetPins). A list that PresetList does
// not read is left as it is, and FluidSynth describes every preset of it, reading the samples
// of the presets that the channels select on a reset. Reads only the SoundFont's headers
// besides. The font's id, or FLUID_FAILED.
int Synth::loadFirstFont(PresetPins::Loaded* loaded)
{
    SoundFontFiles::Reads reads(m_abandon);
    if (!m_loadWhole)
        loaded->presetList = PresetList::read(m_file->headers.presetList());
    if (loaded->presetList) {
        PresetSet present;
        for (const PresetList::Preset& p : loaded->presetList->presets())
            if (p.bank < PresetSet::Banks && p.program < PresetSet::Programs)
                present.add(p.bank, p.program);
        m_reach.setPresent(present);
        // The base presets with no zones: a reset selects them without reading a sample, and
        // a track that strikes them gets them with its zones in a font of its own.
        loaded->listed = m_reach.base();
        loaded->baseEmpty = true;
        PresetPins::ZoneMap none;
        loaded->listed.forEach(
            [&](int bank, int program) { none[PresetNotes::key(bank, program)] = {}; });
        if (!reads.relist(m_listedName, *m_file,
                          PresetPins::listOf(*loaded->presetList, loaded->listed, none)))
            loaded->presetList.reset();
    }
    // Loading selects presets on every channel, which may read their samples.
    const SoundFontFiles::CacheUse cache;
    int id = loaded->presetList ? fluid_synth_sfload(m_synth.get(), m_listedName.c_str(), 1)
                                : FLUID_FAILED;
    if (id == FLUID_FAILED && !abandoned()) {
        loaded->presetList.reset();
        loaded->baseEmpty = false;
        id = fluid_synth_sfload(m_synth.get(), m_wholeName.c_str(), 1);
        if (id != FLUID_FAILED) {
            loaded->listed = presetsOfFont(id);
            m_reach.setPresent(loaded->listed);
        }
    }
    return id;
}

// The presets a loaded font lists.
PresetSet Synth::presetsOfFont(int id) const
{
    PresetSet present;
    if (fluid_sfont_t* font = fluid_synth_get_sfont_by_id(m_synth.get(), id)) {
        fluid_sfont_iteration_start(font);
        while (fluid_preset_t* p = fluid_sfont_iteration_next(font)) {
            const int bank = fluid_preset_get_banknum(p);
            const int program = fluid_preset_get_num(p);
            // Banks above 128 cannot be reached with the bank select styles in use.
            if (bank >= 0 && bank < PresetSet::Banks && program >= 0 &&
                program < PresetSet::Programs)
                present.add(bank, program);
        }
    }
    return present;
}

bool Synth::loadSoundFont(const QByteArray& path, QString* error)
{
    if (!m_synth) {
        *error = QStringLiteral("no synthesizer");
        return false;
    }
    const FluidLog::FirstError reason;
    if (!holdFile(path, error))
        return false;
    SoundFontFiles& files = SoundFontFiles::instance();
    m_listedName = SoundFontFiles::listedName(*m_file);
    m_wholeName = SoundFontFiles::wholeName(*m_file);
    files.name(m_listedName, m_file);
    files.name(m_wholeName, m_file);
    PresetPins::Loaded loaded;
    loaded.font = loadFirstFont(&loaded);
    if (loaded.font == FLUID_FAILED) {
        letGo();
        error->clear();
        if (abandoned())
            return false;
        *error = QStringLiteral("cannot load the SoundFont %1").arg(printablePath(path));
        if (!reason.text().isEmpty())
            *error += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(reason.text()));
        return false;
    }
    loaded.synth = m_synth.get();
    loaded.file = m_file;
    loaded.abandon = m_abandon;
    loaded.path = path;
    loaded.listedName = m_listedName;
    loaded.base = m_reach.base();
    loaded.yields = m_yields;
    m_loaded.store(m_file.get(), std::memory_order_release);
    m_pins = std::make_unique<PresetPins>(std::move(loaded));
    PresetNotes base;
    m_reach.base().forEach([&](int bank, int program) { base.select(bank, program); });
    pinPresets(base, {});
    return true;
}

PinResult Synth::pinPresets(const PresetNotes& wanted, const PresetNotes& keep,
                            PinSettling settling)
{
    if (!m_synth || !m_pins)
        return {};
    return m_pins->pin(wanted, keep, settling);
}

PinResult Synth::restPresets()
{
    return m_pins ? m_pins->rest() : PinResult{};
}

bool Synth::pinsCover(const PresetNotes& wanted) const
{
    return m_pins && m_pins->covers(wanted);
}

PresetSet Synth::pinnedPresets() const
{
    return m_pins ? m_pins->pinned() : PresetSet{};
}
