#include "midiwriter.h"
