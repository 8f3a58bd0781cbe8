// Turns a connection's incoming bytes into checked messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Checksum.h"
#include "Msg.h"

namespace orv::proto {

inline constexpr std::size_t kPeerMessageLimit = std::size_t{64} << 10;   // a connection that is not the camera
inline constexpr std::size_t kStreamMessageLimit = std::size_t{64} << 20; // the camera, and a client's connection

// Messages are whatever stands between two "EOL" markers. The marker is not
// escaped, so a message whose bytes contain it arrives as several pieces that
// each fail the checksum; such pieces are kept (bounded) and joined again, with
// the markers put back, until the join passes the checksum and parses field by
// field to its end. A piece that passes on its own is delivered at once.
class ReceiveBuffer {
public:
    enum class Next {
        Message,  // `out` holds one checked message, checksum pair included
        NeedMore, // everything fed so far is taken apart
        Overflow, // an unfinished message grew past the limit: close the connection
    };

    struct Stats {
        std::uint64_t messages = 0;  // delivered, recovered ones included
        std::uint64_t recovered = 0; // delivered after joining pieces
        std::uint64_t discardedPieces = 0; // dropped; pieces joined into a message are not
        // Of those, the ones pushed out unjoined because the kept pieces were
        // over their bound (or one was too long to keep at all); the others
        // failed their checksum and no join with the pieces after them passed.
        std::uint64_t evictedPieces = 0;
    };

    explicit ReceiveBuffer(std::size_t limit = kPeerMessageLimit) : limit_(limit) {}

    void feed(std::string_view bytes);
    Next next(Bytes& out);

    // Forgets everything, as when a connection ends.
    void clear();

    void setLimit(std::size_t limit) { limit_ = limit; }
    std::size_t limit() const { return limit_; }
    const Stats& stats() const { return stats_; }
    // Bytes held: the unfinished message and the pieces kept for recovery.
    std::size_t bufferedBytes() const { return (input_.size() - start_) + pendingBytes_; }

private:
    struct Piece {
        Bytes bytes;
        ByteSums sums;
    };

    bool takePiece(std::string_view piece, Bytes& out);
    bool recover(std::string_view piece, Bytes& out);
    void keepPending(std::string_view piece);
    void discardPending();

    std::size_t limit_;
    Bytes input_;
    std::size_t start_ = 0;      // where the unfinished piece begins in input_
    std::size_t searchFrom_ = 0; // where the next "EOL" search begins
    std::vector<Piece> pending_; // failed pieces, oldest first
    std::size_t pendingBytes_ = 0;
    Stats stats_;
};

} // namespace orv::proto
