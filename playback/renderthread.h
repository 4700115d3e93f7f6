#pragma once

// Which threads render audio. Marking and asking are loads and stores of thread-local flags:
// safe on the render thread.
class RenderThread
{
public:
    // Marks the calling thread, for its life, as one that renders audio (an output's thread).
    static void mark();
    // The calling thread is marked: what FluidSynth says there is not logged, as logging locks
    // and allocates.
    static bool marked();
    // Marked, or within a Scope: whatever reads a file now stalls the audio.
    static bool rendering();

    // Marks the calling thread as rendering while it lives (Sequencer::process, on whatever
    // thread renders).
    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};
