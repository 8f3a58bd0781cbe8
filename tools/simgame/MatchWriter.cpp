/*
 * Produces a simulated match one second at a time as a byte string of records, each a type byte, a
 * four-byte little-endian length and the payload. All randomness comes from rng_, seeded in the
 * constructor, so one seed and style give the same seconds in the same order. nextSecond also
 * keeps the score that markerLine reports, so a marker reflects the seconds written before it.
 */
#include "MatchWriter.h"

namespace orv::simgame {

MatchWriter::MatchWriter(std::uint64_t seed, MatchStyle style) : rng_(seed), style_(style) {}

void MatchWriter::appendRecord(std::string& out, std::uint8_t type, const std::string& payload)
{
    const auto size = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(type);
    // The length goes low byte first: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((size >> (8 * i)) & 0xFF);
    out += payload;
}

std::string MatchWriter::nextSecond(int second)
{
    std::string out;
    // 20 to 59 movement records of type 1.
    const int moves = 20 + static_cast<int>(rng_() % 40);
    for (int i = 0; i < moves; ++i) {
        const int player = static_cast<int>(rng_() % 16);
        std::string payload = "p" + std::to_string(player) + " " + std::to_string(static_cast<int>(rng_() % 4096)) +
                              " " + std::to_string(static_cast<int>(rng_() % 4096)) + " " +
                              std::to_string(static_cast<int>(rng_() % 512));
        appendRecord(out, 1, payload);
    }
    // One chance in 11 per second of a type 2 score record.
    if (rng_() % 11 == 0) {
        (rng_() % 2 ? scoreA_ : scoreB_) += 1;
        appendRecord(out, 2, "flag captured " + std::to_string(scoreA_) + "-" + std::to_string(scoreB_));
    }
    if (style_.noisyEvery > 0 && second % style_.noisyEvery == 0) {
        // noiseBytes when positive, otherwise 1024 to 7167 random bytes.
        std::string noise(style_.noiseBytes > 0 ? static_cast<std::size_t>(style_.noiseBytes) : 1024 + rng_() % 6144,
                          '\0');
        for (auto& c : noise)
            c = static_cast<char>(rng_());
        appendRecord(out, 3, noise);
    }
    for (int i = 0; i < style_.eolRunsPerSecond; ++i) {
        // The marker inside text, doubled, and inside a little-endian number.
        std::string payload = "chat EOL " + std::string(rng_() % 3 + 1, 'x') + "EOLEOL";
        // Only the low byte varies; the number is then written low byte first.
        const std::uint32_t number = 0x4C4F4500u | static_cast<std::uint32_t>(rng_() % 256);
        for (int b = 0; b < 4; ++b)
            payload += static_cast<char>((number >> (8 * b)) & 0xFF);
        payload += "EOL";
        appendRecord(out, 4, payload);
    }
    return out;
}

std::string MatchWriter::markerLine(int recording, int second) const
{
    return "$OrvantaMarker = \"recording " + std::to_string(recording) + " second " + std::to_string(second) +
           " score " + std::to_string(scoreA_) + "-" + std::to_string(scoreB_) + "\";";
}

} // namespace orv::simgame
