#include "synth.h"

#include "logging.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#ifdef QUAVORIN_HAVE_ALSA
#include <alsa/error.h>
#endif

namespace {

std::atomic<int> quietDepth{0};
std::atomic<bool> jackRateMismatch{false};
// Set on the threads that render audio: what FluidSynth says there is not logged, as logging
// locks and allocates.
thread_local bool audioThread = false;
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
    if (level > FLUID_ERR || audioThread || quietDepth.load(std::memory_order_relaxed) > 0)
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
    // Samples are loaded with the font, not on the first program change: with on-demand
    // loading a program change reads the file, and program changes run in the render thread.
    fluid_settings_setint(s, "synth.dynamic-sample-loading", 0);
    fluid_settings_setint(s, "audio.period-size", PeriodFrames);
    fluid_settings_setint(s, "audio.periods", 2);
    fluid_settings_setstr(s, "audio.sample-format", "float");
}

Synth::Synth()
{
    installLogHandler();
    m_settings.reset(new_fluid_settings());
    if (!m_settings) {
        qCWarning(lcSound, "cannot create the FluidSynth settings");
        return;
    }
    configure(m_settings.get());
    m_synth.reset(new_fluid_synth(m_settings.get()));
    if (!m_synth)
        qCWarning(lcSound, "cannot create the FluidSynth synthesizer");
}

// The synth goes before its settings.
Synth::~Synth()
{
    m_synth.reset();
}

bool Synth::loadSoundFont(const QByteArray& path, QString* error)
{
    if (!m_synth) {
        *error = QStringLiteral("no synthesizer");
        return false;
    }
    const FirstError reason;
    if (!isSoundFont(path)) {
        *error = QStringLiteral("%1 is not a SoundFont").arg(printablePath(path));
        return false;
    }
    const int id = fluid_synth_sfload(m_synth.get(), path.constData(), 1);
    if (id == FLUID_FAILED) {
        *error = QStringLiteral("cannot load the SoundFont %1").arg(printablePath(path));
        if (!reason.text().isEmpty())
            *error += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(reason.text()));
        return false;
    }
    m_soundFontId = id;
    return true;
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
bool Synth::isSoundFont(const QByteArray& path)
{
    installLogHandler();
    const FirstError quiet; // FluidSynth's complaint about a file that is none is not needed
    return isRegularFile(path) && fluid_is_soundfont(path.constData());
}

QByteArray Synth::findDefaultSoundFont()
{
    for (const QByteArray& p : defaultSoundFontPaths())
        if (isSoundFont(p))
            return p;
    return {};
}
