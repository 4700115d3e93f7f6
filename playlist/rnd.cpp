/*
 * Seeds the generator from the system clock's microseconds, cut to 32 bits.
 */
#include "rnd.h"

#include <chrono>

void Rnd::seedFromClock()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    seed(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}
