#pragma once

#include "audiooutput.h"

#include <memory>

struct pw_thread_loop;
struct pw_core;
struct pw_stream;

// A PipeWire stream of our own. The daemon's real-time graph wakes the stream's data thread
// for each quantum, and the period is rendered right there (no main loop between the graph and
// the sound), into the buffer that the daemon plays next; the data thread asks for real time
// as PipeWire's clients do, and is raised from the device's thread besides. Opens muted, like
// every real output.
class PipeWireOutput : public RealOutput
{
public:
    // The frames asked for at each wake-up: the graph's quantum at most.
    static constexpr int QuantumFrames = 512;

    // Whether a PipeWire daemon listens on the socket a client would use (PIPEWIRE_REMOTE,
    // else pipewire-0 in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR): a look that never waits.
    static bool daemonAnswers();
    // Null when no stream could be set up within a bounded wait.
    static std::unique_ptr<PipeWireOutput> open(Sequencer& sequencer);
    ~PipeWireOutput() override;

private:
    explicit PipeWireOutput(Sequencer& sequencer);
    bool connectStream();

    // The loop's hooks and their callbacks (PipeWire's types stay in the source file).
    struct Listeners;
    pw_thread_loop* m_loop = nullptr; // the process's client loop, shared by every stream
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    std::unique_ptr<Listeners> m_listeners;
    int m_state = 0; // the stream's pw_stream_state, under the loop's lock
};
