#include "smf.h"

// Placeholder until the reader lands.
namespace smf {
int64_t Song::frameAt(uint64_t, int) const { return 0; }
int64_t Song::msAt(uint64_t) const { return 0; }
std::optional<Song> parse(std::span<const uint8_t>) { return std::nullopt; }
std::optional<Song> load(const QByteArray&) { return std::nullopt; }
} // namespace smf
