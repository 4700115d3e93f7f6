#pragma once

// For tests: what the synth holds, as the manual clock lets them read it.
class SynthProbe
{
public:
    virtual ~SynthProbe() = default;
    virtual int activeVoiceCount() const = 0;
    // A channel's program, bank, controller value and pitch bend; -1 when it cannot tell.
    virtual int channelProgram(int channel) const = 0;
    virtual int channelBank(int channel) const = 0;
    virtual int channelController(int channel, int controller) const = 0;
    virtual int channelPitchBend(int channel) const = 0;
};
