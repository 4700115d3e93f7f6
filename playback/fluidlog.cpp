#include "fluidlog.h"

#include "logging.h"
#include "renderthread.h"

#include <fluidsynth.h>

#include <atomic>
#include <cstring>
#include <mutex>

#ifdef QUAVORIN_HAVE_ALSA
#include <alsa/error.h>
#endif

namespace {

std::atomic<int> quietDepth{0};
std::atomic<bool> jackRateMismatch{false};
// Where FluidSynth's errors on this thread go instead of the log, while a FirstError lives.
thread_local QByteArray* heldError = nullptr;
// Set on a thread whose failures its own caller sums up (FluidLog::quietThisThread).
thread_local bool quietThread = false;

void logLine(int level, const char* message, void*)
{
    // FluidSynth tells the JACK server's rate only in its log.
    if (message && std::strstr(message, "Jack sample rate mismatch"))
        jackRateMismatch.store(true);
    if (level > FLUID_ERR || RenderThread::marked() || quietThread ||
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

} // namespace

void FluidLog::install()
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

bool FluidLog::takeJackRateMismatch()
{
    return jackRateMismatch.exchange(false);
}

FluidLog::Quiet::Quiet()
{
    quietDepth.fetch_add(1, std::memory_order_relaxed);
}

FluidLog::Quiet::~Quiet()
{
    quietDepth.fetch_sub(1, std::memory_order_relaxed);
}

FluidLog::FirstError::FirstError() : m_outer(heldError)
{
    heldError = &m_text;
}

FluidLog::FirstError::~FirstError()
{
    heldError = m_outer;
}

void FluidLog::quietThisThread()
{
    quietThread = true;
}
