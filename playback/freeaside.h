#pragma once

#include <cstddef>
#include <system_error>
#include <thread>

// Giving a large block's pages back to the system takes a while (some 20 ms for the 330 MB of a
// 30 MB file's track): what holds more than this is freed on a thread of its own, so that the
// thread letting go of it last (the window's, most often) does not wait for it.
inline constexpr size_t FreeAsideAbove = size_t(4) << 20;

// Deletes `p`, which holds `bytes`.
template <class T> void freeAside(const T* p, size_t bytes)
{
    if (bytes > FreeAsideAbove) {
        try {
            std::thread([p] { delete p; }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had: freed here after all.
        }
    }
    delete p;
}
