#pragma once

#include <QByteArray>

// FluidSynth's log, routed to the program's: errors and panics as one line each, the rest
// dropped, and nothing on the threads that render (see RenderThread).
class FluidLog
{
public:
    // Once for the program; any thread, any number of times.
    static void install();
    // True once since FluidSynth's JACK driver said that the server runs at another rate.
    static bool takeJackRateMismatch();
    // FluidSynth's messages on the calling thread are dropped from now on: a thread whose
    // failures its own caller sums up in a line.
    static void quietThisThread();

    // While one is alive on any thread, errors are dropped too (used while audio drivers are
    // probed, where failures are expected and summed up by the caller).
    class Quiet
    {
    public:
        Quiet();
        ~Quiet();
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;
    };

    // Holds FluidSynth's first error on this thread while it lives, in place of the log, so
    // that the caller can tell a failure in one line of its own with FluidSynth's reason in it.
    class FirstError
    {
    public:
        FirstError();
        ~FirstError();
        FirstError(const FirstError&) = delete;
        FirstError& operator=(const FirstError&) = delete;
        const QByteArray& text() const { return m_text; }

    private:
        QByteArray m_text;
        QByteArray* m_outer;
    };
};
