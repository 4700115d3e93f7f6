#pragma once

#include <cstdint>
#include <functional>
#include <random>

// The uniform generator of the random choice: single-precision values r with 0 <= r < 1.
class Rnd
{
public:
    void seed(uint32_t value) { m_engine.seed(value); }
    void seedFromClock();
    // Tests replace the draws with their own sequence.
    void setSource(std::function<float()> source) { m_source = std::move(source); }

    float next()
    {
        if (m_source) {
            return m_source();
        }
        // 24 random bits scaled by 2^-24: every float in [0, 1) that this can give is below 1,
        // unlike std::uniform_real_distribution<float>, which may round up to 1.0f.
        return static_cast<float>(m_engine() >> 8) * 0x1.0p-24f;
    }

private:
    std::mt19937 m_engine{5489u};
    std::function<float()> m_source;
};
