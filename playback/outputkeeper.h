#pragma once

#include "audiooutput.h"

#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Holds a device's audio output. The window's thread says whether it is wanted; serve(), on a
// thread of its own, opens it while it is and closes it once it is not. Between the two, a
// grace: an output that is no longer wanted closes `graceMs` later, so that a Stop soon followed
// by a Start keeps it. A real output that stops rendering (FluidSynth's driver thread ends for
// good when the audio server goes away) gives way to the silent clock from its last period, so
// the time of a track runs on; while on the silent clock for that reason, or because no real
// output opened, the real one is tried again at every retryNow() and every second.
class OutputKeeper
{
public:
    // `released` is called on the window's thread as the grace ends, before the output closes.
    OutputKeeper(Sequencer& sequencer, int graceMs, std::function<void()> released);
    ~OutputKeeper(); // closes the output: serve() has returned by then
    OutputKeeper(const OutputKeeper&) = delete;
    OutputKeeper& operator=(const OutputKeeper&) = delete;

    // Window's thread.
    void setWanted(bool wanted);
    void retryNow(); // a track has changed: try the real output again now

    // Any thread: the output in use ("PulseAudio", "ALSA", "JACK", "silent clock"; empty while
    // none is open), and the frames it holds before they are heard.
    QString name() const;
    int latencyFrames() const;

    // The output's thread: serves until quit(). With no `synth` only the silent clock opens.
    void serve(fluid_synth_t* synth);
    // Any thread: serve() returns soon, an output's opening is cut short.
    void quit();

private:
    void tell(bool wanted);
    void open(fluid_synth_t* synth, bool lost);
    void close();
    void publish();

    Sequencer& m_sequencer;

    // Window's thread.
    std::function<void()> m_released;
    QTimer m_grace;
    bool m_told = false; // wanted, as last told to the output's thread

    // Between the threads.
    mutable std::mutex m_mutex;
    std::condition_variable m_request;
    bool m_wanted = false;
    bool m_retry = false;
    bool m_quitting = false;
    std::atomic<bool> m_quitNow{false};
    QString m_name;
    int m_latencyFrames = 0;

    // The output's thread.
    std::unique_ptr<AudioOutput> m_output;
    bool m_fallback = false; // on the silent clock because the real output was lost or failed
    bool m_failing = false;  // the last try to open a real output failed, and was said
};
