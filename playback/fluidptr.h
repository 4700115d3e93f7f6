#pragma once

#include <fluidsynth.h>

#include <memory>

// Deleters so that every FluidSynth object has exactly one owner.
struct FluidDeleter
{
    void operator()(fluid_settings_t* p) const { delete_fluid_settings(p); }
    void operator()(fluid_synth_t* p) const { delete_fluid_synth(p); }
    void operator()(fluid_audio_driver_t* p) const { delete_fluid_audio_driver(p); }
    void operator()(fluid_player_t* p) const { delete_fluid_player(p); }
};
template <class T> using FluidPtr = std::unique_ptr<T, FluidDeleter>;
