#pragma once

#include <QByteArray>

// A SoundFont preset list (the body of a 'pdta' chunk, after its identifier) of `presets`
// presets, each with two zones: a global one (one generator) and one naming instrument
// p % instruments; each instrument has one zone naming sample i % samples. Odd presets are in
// bank 8. `damage` names one thing to get wrong: "order" (two sub-chunks swapped), "cut" (a
// record cut short), "first gen" (the first bag's index not 0), "bag back" (a preset's bag
// index going back), "terminal" (the terminal preset's index past the bags), "instrument" or
// "sample" (a reference out of range), "trailing" (bytes after the last sub-chunk).
QByteArray presetListBody(int presets, int instruments, int samples, const QByteArray& damage = {});
