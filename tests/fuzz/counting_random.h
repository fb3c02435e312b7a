// A random source for fuzz targets that gives 0, 1, 2, ... (wrapping), so that a run's sequence numbers,
// ports and cookies follow from its input alone and a saved input replays the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/security/random.h"

namespace vesku::fuzz {

class CountingRandom : public platform::RandomSource {
public:
    bool Fill(void* buffer, size_t size) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < size; ++i) out[i] = m_next++;
        return true;
    }

private:
    uint8_t m_next = 0;
};

}  // namespace vesku::fuzz
