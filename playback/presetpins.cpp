#include "presetpins.h"

#include "fluidlog.h"
#include "logging.h"

#include <algorithm>
#include <chrono>
#include <thread>

PresetPins::PresetPins(Loaded loaded) : m_loaded(std::move(loaded))
{
    Font first{m_loaded.font, m_loaded.listed, {}, {}, {}};
    if (m_loaded.baseEmpty)
        m_loaded.base.forEach(
            [&](int bank, int program) { first.zones[PresetNotes::key(bank, program)] = {}; });
    m_fonts.push_back(std::move(first));
}

QByteArray PresetPins::listOf(const PresetList& list, const PresetSet& set, const ZoneMap& zones)
{
    return list.subset(
        [&set](int bank, int program) {
            return bank < PresetSet::Banks && program < PresetSet::Programs &&
                   set.contains(bank, program);
        },
        [&zones](int bank, int program) -> const PresetList::Zones* {
            const auto it = zones.find(PresetNotes::key(bank, program));
            return it == zones.end() ? nullptr : &it->second;
        });
}

PresetSet PresetPins::pinned() const
{
    std::lock_guard lock(m_pinnedMutex);
    return m_pinned;
}

// The zones that `notes` strike of a preset; none: all (its notes are not known, or the whole
// list is loaded).
std::optional<PresetList::Zones> PresetPins::zonesOf(const PresetNotes& notes, int bank,
                                                     int program) const
{
    const NoteSet* struck = notes.of(bank, program);
    if (!struck || !m_loaded.presetList)
        return std::nullopt;
    return m_loaded.presetList->zonesOf(bank, program, *struck);
}

// Whether `font` lists the preset with all of `zones`.
bool PresetPins::holds(const Font& font, int bank, int program,
                       const std::optional<PresetList::Zones>& zones)
{
    if (!font.listed.contains(bank, program))
        return false;
    const auto it = font.zones.find(PresetNotes::key(bank, program));
    if (it == font.zones.end())
        return true;
    return zones &&
           std::includes(it->second.begin(), it->second.end(), zones->begin(), zones->end());
}

bool PresetPins::covers(const PresetNotes& wanted) const
{
    std::vector<std::pair<int, std::optional<PresetList::Zones>>> zones;
    wanted.presets.forEach([&](int bank, int program) {
        zones.emplace_back(PresetNotes::key(bank, program), zonesOf(wanted, bank, program));
    });
    std::lock_guard lock(m_pinnedMutex);
    for (const auto& [key, want] : zones) {
        const auto it = m_coverage.find(key);
        if (it == m_coverage.end())
            return false;
        if (!it->second)
            continue;
        if (!want ||
            !std::includes(it->second->begin(), it->second->end(), want->begin(), want->end()))
            return false;
    }
    return true;
}

// The presets a track can select are pinned in the newest font that lists them, which is the
// one a channel takes them from, with the zones its notes strike. With the whole list there is
// one font, listing them all whole; with preset lists, a preset no loaded font lists with
// zones enough comes in a font of its own, listed with the zones of every track that wants or
// keeps it. Presets no track needs, and listings a newer font replaces, go as unpinUnneeded and
// unloadEmptyFonts allow.
PinResult PresetPins::pin(const PresetNotes& wanted, const PresetNotes& keep, PinSettling settling)
{
    SoundFontFile& file = *m_loaded.file;
    const SoundFontFiles::Reads reading(m_loaded.abandon);
    const FluidLog::FirstError reason;
    // Checked before anything new is read; a change noticed while reading fails the reads
    // from then on, and FluidSynth disables the samples it could not read.
    const bool readable = file.unchanged();
    const bool reads = !covers(wanted);
    PresetNotes needed = wanted;
    needed |= keep;
    m_loaded.base.forEach([&](int bank, int program) { needed.select(bank, program); });
    PinResult result;
    // A yielding synth waits while another synth of the file pins or lets samples go, before it
    // begins and at every read (Yielding), so that the two do not read the same samples in
    // step and each keep a copy. Either way FluidSynth's sample cache is used under CacheUse.
    if (m_loaded.yields) {
        while (file.pinning.load() > 0 && !abandoned())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const SoundFontFiles::Yielding yielding;
        const SoundFontFiles::CacheUse cache;
        pinMissing(wanted, needed, readable, settling, &result);
        takeNewestListings();
        unpinUnneeded(needed.presets, settling, &result);
        unloadEmptyFonts(&result);
    } else {
        file.pinning.fetch_add(1);
        const SoundFontFiles::CacheUse cache;
        pinMissing(wanted, needed, readable, settling, &result);
        takeNewestListings();
        unpinUnneeded(needed.presets, settling, &result);
        unloadEmptyFonts(&result);
        file.pinning.fetch_sub(1);
    }
    publish();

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

PinResult PresetPins::rest()
{
    // A file changed on disk is read no more: what is pinned stays, as it cannot come again.
    if (abandoned() || !m_loaded.file->unchanged()) {
        PinResult kept;
        kept.soundFontUnusable = true;
        return kept;
    }
    fluid_synth_t* s = m_loaded.synth;
    const bool others = m_fonts.size() > 1;
    {
        // Samples let go as in pin(): a yielding synth of the file waits meanwhile.
        SoundFontFile& file = *m_loaded.file;
        const SoundFontFiles::Reads reading(m_loaded.abandon);
        file.pinning.fetch_add(1);
        const SoundFontFiles::CacheUse cache;
        for (auto f = m_fonts.begin() + 1; f != m_fonts.end(); ++f) {
            f->pinned.forEach(
                [&](int bank, int program) { fluid_synth_unpin_preset(s, f->id, bank, program); });
            fluid_synth_sfunload(s, f->id, 0);
        }
        m_fonts.erase(m_fonts.begin() + 1, m_fonts.end());
        m_fonts.front().replacedAt.clear();
        // The channels held the base presets from the newest font listing them, which has gone:
        // they take them again, from the first font.
        if (others)
            fluid_synth_program_reset(s);
        file.pinning.fetch_sub(1);
    }
    PresetNotes base;
    m_loaded.base.forEach([&](int bank, int program) { base.select(bank, program); });
    PinResult result = pin(base, {});
    result.memoryFreed = result.memoryFreed || others;
    return result;
}

// What is pinned, and of each preset the zones pinned in the newest font listing it.
void PresetPins::publish()
{
    PresetSet pinned;
    Coverage coverage;
    PresetSet seen;
    for (auto f = m_fonts.rbegin(); f != m_fonts.rend(); ++f) {
        pinned |= f->pinned;
        f->listed.without(seen).forEach([&](int bank, int program) {
            if (!f->pinned.contains(bank, program))
                return;
            const int key = PresetNotes::key(bank, program);
            const auto zones = f->zones.find(key);
            coverage[key] = zones == f->zones.end() ? std::nullopt : std::optional(zones->second);
        });
        seen |= f->listed;
    }
    std::lock_guard lock(m_pinnedMutex);
    m_pinned = pinned;
    m_coverage = std::move(coverage);
}

// Pins each preset of `wanted` in the newest font listing it, when that lists the zones its
// notes strike; the others come in a new font, with the zones of `needed` (every track that
// wants or keeps them). Nothing when the file can no longer be read.
void PresetPins::pinMissing(const PresetNotes& wanted, const PresetNotes& needed, bool readable,
                            PinSettling settling, PinResult* result)
{
    PresetSet missing;
    ZoneMap zones;
    std::vector<std::pair<Font*, PresetSet>> again; // listed there, not pinned: pinned there
    wanted.presets.forEach([&](int bank, int program) {
        Font* newest = nullptr;
        for (auto f = m_fonts.rbegin(); f != m_fonts.rend() && !newest; ++f)
            if (f->listed.contains(bank, program))
                newest = &*f;
        if (newest && holds(*newest, bank, program, zonesOf(wanted, bank, program))) {
            if (newest->pinned.contains(bank, program))
                return;
            auto it = std::find_if(again.begin(), again.end(),
                                   [newest](const auto& a) { return a.first == newest; });
            if (it == again.end())
                it = again.insert(again.end(), {newest, {}});
            it->second.add(bank, program);
            return;
        }
        if (!m_loaded.presetList)
            return; // no font lists it: a channel gets FluidSynth's substitute, which is pinned
        missing.add(bank, program);
        // Listed again, it is listed with the zones of every track that wants or keeps it:
        // the font it leaves goes as soon as nothing is pinned there (unloadEmptyFonts), so
        // listings do not pile up, and each stays as small as its tracks' notes allow.
        if (auto all = zonesOf(needed, bank, program))
            zones[PresetNotes::key(bank, program)] = std::move(*all);
    });
    if (!readable && (!missing.empty() || !again.empty())) {
        result->allPinned = false;
        return;
    }
    for (auto& [font, presets] : again) {
        presets.forEach([&, f = font](int bank, int program) {
            // A sample that cannot be read is disabled and the pin still holds. It fails only
            // when FluidSynth cannot open the file or runs out of memory; the preset is then
            // left half-counted, and a channel that selected it would read (or play a sample
            // without data) while rendering: the caller lets no track that needs it play.
            if (fluid_synth_pin_preset(m_loaded.synth, f->id, bank, program) == FLUID_OK)
                f->pinned.add(bank, program);
            else
                result->allPinned = false;
        });
    }
    if (!missing.empty())
        loadFont(missing, zones, settling, result);
}

// Loads the SoundFont as a font of its own, from a list of `presets` (with `zones` of those
// that have them), and pins them all there; the older fonts' listings of them are replaced.
// False when FluidSynth could not load it: a channel then finds the preset where it was, or
// FluidSynth's substitute, which are pinned.
bool PresetPins::loadFont(const PresetSet& presets, const ZoneMap& zones, PinSettling settling,
                          PinResult* result)
{
    fluid_synth_t* s = m_loaded.synth;
    const std::string& name = m_loaded.listedName;
    SoundFontFiles::Reads reads(m_loaded.abandon);
    const int id = reads.relist(name, *m_loaded.file, listOf(*m_loaded.presetList, presets, zones))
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
    Font font{id, presets, {}, zones, {}};
    presets.forEach([&](int bank, int program) {
        // As in pinMissing: a failed pin leaves the preset half-counted; no track that needs
        // it may play.
        if (fluid_synth_pin_preset(s, id, bank, program) == FLUID_OK)
            font.pinned.add(bank, program);
        else
            result->allPinned = false;
    });
    // A voice of a track before `settling.now` may still sound an older listing.
    for (Font& f : m_fonts) {
        PresetSet replaced = f.listed;
        replaced &= presets;
        replaced.forEach([&](int bank, int program) {
            f.replacedAt[PresetNotes::key(bank, program)] = settling.now;
        });
    }
    m_fonts.push_back(std::move(font));
    result->memoryFreed = true; // FluidSynth has freed what it read the list into
    return true;
}

// `channel` takes `bank`:`program` from `font`, keeping the bank it has selected for its next
// program change.
void PresetPins::select(int channel, int font, int bank, int program)
{
    fluid_synth_t* s = m_loaded.synth;
    int had = 0, selectedBank = 0, selectedProgram = 0;
    fluid_synth_get_program(s, channel, &had, &selectedBank, &selectedProgram);
    fluid_synth_program_select(s, channel, font, bank, program);
    fluid_synth_bank_select(s, channel, selectedBank);
}

// Each channel takes its preset again from the newest font that lists it pinned, as its next
// program change would: a key moved while a track plays strikes the zones pinned for it since
// the channel selected its preset. Only presets pinned are selected, so nothing is read; the
// voices sounding keep the samples of the listing they began with, which stays pinned.
void PresetPins::takeNewestListings()
{
    fluid_synth_t* s = m_loaded.synth;
    if (m_fonts.size() < 2)
        return;
    for (int ch = 0; ch < fluid_synth_count_midi_channels(s); ++ch) {
        fluid_preset_t* p = fluid_synth_get_channel_preset(s, ch);
        if (!p)
            continue;
        const int bank = fluid_preset_get_banknum(p), program = fluid_preset_get_num(p);
        if (bank < 0 || bank >= PresetSet::Banks || program < 0 || program >= PresetSet::Programs)
            continue;
        const int held = fluid_sfont_get_id(fluid_preset_get_sfont(p));
        for (auto f = m_fonts.rbegin(); f != m_fonts.rend(); ++f) {
            if (!f->listed.contains(bank, program))
                continue;
            if (f->id != held && f->pinned.contains(bank, program))
                select(ch, f->id, bank, program);
            break;
        }
    }
}

// Unpins what is in none of `needed`, and listings replaced by a newer font's once every
// voice that could sound them has ended (`settling`). The caller keeps in `needed` every
// preset a voice may still sound: a sample that a voice holds would be freed later by the next
// thread to call into the synth (the render thread), and FluidSynth 2.3.1 counts a sample read
// again before that voice has ended twice in its sample cache, so that it stays in memory for
// good. A preset that a channel holds would go at the next reset, on the render thread: it
// waits for another time.
void PresetPins::unpinUnneeded(const PresetSet& needed, PinSettling settling, PinResult* result)
{
    fluid_synth_t* s = m_loaded.synth;
    std::vector<PresetSet> drops(m_fonts.size());
    bool dropping = false;
    PresetSet newer; // listed by the fonts after this one
    for (size_t i = m_fonts.size(); i-- > 0;) {
        const Font& f = m_fonts[i];
        PresetSet drop = f.pinned.without(needed);
        PresetSet replaced = newer;
        replaced &= f.pinned;
        replaced.forEach([&](int bank, int program) {
            const auto at = f.replacedAt.find(PresetNotes::key(bank, program));
            if (at == f.replacedAt.end() || at->second < settling.ended)
                drop.add(bank, program);
            else if (!drop.contains(bank, program))
                result->allUnpinned = false;
        });
        dropping = dropping || !drop.empty();
        drops[i] = drop;
        newer |= f.listed;
    }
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
    for (size_t i = 0; i < m_fonts.size(); ++i) {
        Font& f = m_fonts[i];
        PresetSet& drop = drops[i];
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
// first font stays: it lists what resets select.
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
            if (held[ch] && !fluid_synth_get_channel_preset(s, int(ch)))
                select(int(ch), fluid_sfont_get_id(fluid_preset_get_sfont(held[ch])),
                       fluid_preset_get_banknum(held[ch]), fluid_preset_get_num(held[ch]));
        }
        result->memoryFreed = true;
        return true;
    });
}
