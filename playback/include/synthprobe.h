#pragma once

#include <vector>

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
    // The keys of a channel's voices held on (not released), in ascending order.
    virtual std::vector<int> keysHeld(int channel) const = 0;
    // The same with the voices let go of that still sound.
    virtual std::vector<int> keysSounding(int channel) const = 0;
};
