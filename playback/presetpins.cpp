#include "presetpins.h"

#include "fluidlog.h"
#include "logging.h"

#include <chrono>
#include <thread>

PresetPins::PresetPins(Loaded loaded) : m_loaded(std::move(loaded))
{
    m_fonts.push_back({m_loaded.font, m_loaded.listed, {}});
}

QByteArray PresetPins::listOf(const PresetList& list, const PresetSet& set)
{
    return list.subset([&set](int bank, int program) {
        return bank < PresetSet::Banks && program < PresetSet::Programs &&
               set.contains(bank, program);
    });
}

PresetSet PresetPins::pinned() const
{
    std::lock_guard lock(m_pinnedMutex);
    return m_pinned;
}

// The presets a track can select are pinned in the font that lists them. With the whole list
// there is one font, listing them all; with preset lists, a preset no loaded font lists comes
// in a font of its own, and a channel finds a preset in whichever font lists it (FluidSynth
// searches them all, the newest first), so which font that is makes no difference to the
// sound. Presets no track needs go as unpinUnneeded and unloadEmptyFonts allow.
PinResult PresetPins::pin(const PresetSet& wanted, const PresetSet& keep)
{
    SoundFontFile& file = *m_loaded.file;
    const SoundFontFiles::Reads reading(m_loaded.abandon);
    const FluidLog::FirstError reason;
    // Checked before anything new is read; a change noticed while reading fails the reads
    // from then on, and FluidSynth disables the samples it could not read.
    const bool readable = file.unchanged();
    const bool reads = !wanted.without(pinned()).empty();
    PinResult result;
    if (m_loaded.yields) {
        while (file.pinning.load() > 0 && !abandoned())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pinMissing(wanted, readable, &result);
    } else {
        file.pinning.fetch_add(1);
        pinMissing(wanted, readable, &result);
        file.pinning.fetch_sub(1);
    }
    PresetSet needed = wanted;
    needed |= keep;
    needed |= m_loaded.base;
    unpinUnneeded(needed, &result);
    unloadEmptyFonts(&result);
    PresetSet now;
    for (const Font& f : m_fonts)
        now |= f.pinned;
    {
        std::lock_guard lock(m_pinnedMutex);
        m_pinned = now;
    }

    if (!file.unchanged()) {
        // What was pinned before plays on; what was read as the file changed may lack samples.
        result.soundFontUnusable = true;
        if (reads)
            result.allPinned = false;
        if (!file.told.exchange(true))
            qCWarning(lcSound,
                      "the SoundFont %s has changed on disk; nothing more is read from it, so "
                      "instruments not loaded yet cannot play",
                      qPrintable(printablePath(m_loaded.path)));
    } else if (!reason.text().isEmpty() && !m_warnedUnreadable && !abandoned()) {
        // FluidSynth has disabled the samples it could not read; the rest plays.
        m_warnedUnreadable = true;
        qCWarning(lcSound,
                  "cannot read all samples of the SoundFont %s (%s); some instruments "
                  "play silently",
                  qPrintable(printablePath(m_loaded.path)), reason.text().constData());
    }
    return result;
}

// Pins what of `wanted` no font has pinned, in the fonts that list it, and loads a font for
// the rest; nothing when the file can no longer be read.
void PresetPins::pinMissing(const PresetSet& wanted, bool readable, PinResult* result)
{
    PresetSet missing = wanted;
    for (const Font& f : m_fonts)
        missing = missing.without(f.pinned);
    if (!readable && !missing.empty()) {
        result->allPinned = false;
        return;
    }
    for (Font& f : m_fonts) {
        PresetSet again = missing; // listed here and not pinned: pinned here
        again &= f.listed;
        again.forEach([&](int bank, int program) {
            // A sample that cannot be read is disabled and the pin still holds. It fails only
            // when FluidSynth cannot open the file or runs out of memory; the preset is then
            // left half-counted, and a channel that selected it would read (or play a sample
            // without data) while rendering: the caller lets no track that needs it play.
            if (fluid_synth_pin_preset(m_loaded.synth, f.id, bank, program) == FLUID_OK)
                f.pinned.add(bank, program);
            else
                result->allPinned = false;
        });
        missing = missing.without(again);
    }
    if (!missing.empty() && m_loaded.presetList)
        loadFont(missing, result);
}

// Loads the SoundFont as a font of its own, from a list of `presets`, and pins them all there.
// False when FluidSynth could not load it: a channel that asks for a preset no font lists gets
// FluidSynth's substitute, which is pinned.
bool PresetPins::loadFont(const PresetSet& presets, PinResult* result)
{
    fluid_synth_t* s = m_loaded.synth;
    const std::string& name = m_loaded.listedName;
    SoundFontFiles::Reads reads(m_loaded.abandon);
    const int id = reads.relist(name, *m_loaded.file, listOf(*m_loaded.presetList, presets))
                       ? fluid_synth_sfload(s, name.c_str(), 0)
                       : FLUID_FAILED;
    if (id == FLUID_FAILED) {
        result->allPinned = false;
        if (!m_warnedPresetList && !abandoned() && !m_loaded.file->changed.load()) {
            m_warnedPresetList = true;
            qCWarning(lcSound, "cannot load the instruments of a track from the SoundFont %s",
                      qPrintable(printablePath(m_loaded.path)));
        }
        return false;
    }
    Font font{id, presets, {}};
    presets.forEach([&](int bank, int program) {
        // As in pinMissing: a failed pin leaves the preset half-counted; no track that needs
        // it may play.
        if (fluid_synth_pin_preset(s, id, bank, program) == FLUID_OK)
            font.pinned.add(bank, program);
        else
            result->allPinned = false;
    });
    m_fonts.push_back(font);
    result->memoryFreed = true; // FluidSynth has freed what it read the list into
    return true;
}

// Unpins what is in none of `needed`. The caller keeps in `needed` every preset a voice may
// still sound: a sample that a voice holds would be freed later by the next thread to call
// into the synth (the render thread), and FluidSynth 2.3.1 counts a sample read again before
// that voice has ended twice in its sample cache, so that it stays in memory for good. A
// preset that a channel holds would go at the next reset, on the render thread: it waits for
// another time.
void PresetPins::unpinUnneeded(const PresetSet& needed, PinResult* result)
{
    fluid_synth_t* s = m_loaded.synth;
    bool dropping = false;
    for (const Font& f : m_fonts)
        dropping = dropping || !f.pinned.without(needed).empty();
    if (!dropping)
        return;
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
                result->allUnpinned = false;
            }
        }
        drop.forEach([&](int bank, int program) {
            fluid_synth_unpin_preset(s, f.id, bank, program);
            f.pinned.remove(bank, program);
            result->memoryFreed = true;
        });
    }
}

// A font left with nothing pinned goes, also while notes sound: no voice holds its samples, as
// its presets were unpinned only once the voices of the tracks that used them had ended (a
// reset ends them; see Sequencer::reset), and no channel holds one of them (unpinUnneeded keeps
// those). Unloading looks every channel's preset up again by the font FluidSynth noted it was
// selected from, and it notes none after a reset: such a channel would play nothing until its
// next program change, so it gets the same preset again, with the bank it has selected. The
// first font holds what resets select, for good.
void PresetPins::unloadEmptyFonts(PinResult* result)
{
    fluid_synth_t* s = m_loaded.synth;
    const int first = m_fonts.front().id;
    std::erase_if(m_fonts, [&](const Font& f) {
        if (f.id == first || !f.pinned.empty())
            return false;
        std::vector<fluid_preset_t*> held(size_t(fluid_synth_count_midi_channels(s)));
        for (size_t ch = 0; ch < held.size(); ++ch) {
            held[ch] = fluid_synth_get_channel_preset(s, int(ch));
            if (held[ch] && fluid_sfont_get_id(fluid_preset_get_sfont(held[ch])) == f.id) {
                result->allUnpinned = false; // not pinned, yet selected: another time
                return false;
            }
        }
        fluid_synth_sfunload(s, f.id, 0);
        for (size_t ch = 0; ch < held.size(); ++ch) {
            const int c = int(ch);
            if (!held[ch] || fluid_synth_get_channel_preset(s, c))
                continue;
            int font = 0, bank = 0, program = 0;
            fluid_synth_get_program(s, c, &font, &bank, &program);
            fluid_synth_program_select(s, c, fluid_sfont_get_id(fluid_preset_get_sfont(held[ch])),
                                       fluid_preset_get_banknum(held[ch]),
                                       fluid_preset_get_num(held[ch]));
            fluid_synth_bank_select(s, c, bank);
        }
        result->memoryFreed = true;
        return true;
    });
}
