// The bytes of a simulated match, reproducible from a seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace orv::simgame {

struct MatchStyle {
    // One in this many seconds carries an incompressible stretch.
    int noisyEvery = 7;
    // Size of an incompressible stretch; 0 for the game's usual 1 to 7 KiB.
    int noiseBytes = 0;
    // Runs that hold the three bytes of the end-of-message marker, per second.
    int eolRunsPerSecond = 1;
};

// Produces, second by second, what the game appends to its recording: mostly
// small records, now and then an incompressible stretch, and byte runs that
// contain "EOL" (the relay's framing must survive them).
class MatchWriter {
public:
    MatchWriter(std::uint64_t seed, MatchStyle style);

    // The bytes the game appends during simulated second `second`.
    std::string nextSecond(int second);
    // The line the game's camera script writes into the marker file.
    std::string markerLine(int recording, int second) const;

private:
    void appendRecord(std::string& out, std::uint8_t type, const std::string& payload);

    std::mt19937_64 rng_;
    MatchStyle style_;
    int scoreA_ = 0;
    int scoreB_ = 0;
};

} // namespace orv::simgame
