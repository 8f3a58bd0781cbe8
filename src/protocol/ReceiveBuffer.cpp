#include "ReceiveBuffer.h"

#include <algorithm>

#include "FindEol.h"

namespace orv::proto {
namespace {

// Enough for a message whose bytes hold the marker many times over, few enough
// that trying every join stays cheap.
constexpr std::size_t kMaxPendingPieces = 64;

std::uint32_t LastLe32(std::string_view bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

} // namespace

void ReceiveBuffer::feed(std::string_view bytes)
{
    input_.append(bytes);
}

ReceiveBuffer::Next ReceiveBuffer::next(Bytes& out)
{
    for (;;) {
        const std::size_t eol = FindEol(input_, std::max(start_, searchFrom_));
        if (eol == std::string_view::npos)
            break;
        const std::string_view piece(input_.data() + start_, eol - start_);
        start_ = searchFrom_ = eol + kEol.size();
        if (takePiece(piece, out))
            return Next::Message;
    }
    // Nothing complete is left: keep only the unfinished piece.
    if (start_ > 0) {
        input_.erase(0, start_);
        start_ = 0;
    }
    // A marker may straddle the next feed.
    searchFrom_ = input_.size() >= kEol.size() - 1 ? input_.size() - (kEol.size() - 1) : 0;
    if (input_.size() > limit_)
        return Next::Overflow;
    return Next::NeedMore;
}

bool ReceiveBuffer::takePiece(std::string_view piece, Bytes& out)
{
    if (piece.size() > limit_) {
        ++stats_.discardedPieces;
        ++stats_.evictedPieces;
        return false;
    }
    if (PassesCheck(piece)) {
        discardPending();
        out.assign(piece);
        ++stats_.messages;
        return true;
    }
    if (recover(piece, out)) {
        ++stats_.messages;
        ++stats_.recovered;
        return true;
    }
    keepPending(piece);
    return false;
}

// Tries the joins of the kept pieces with this one, shortest first. The
// checksum of each join follows from the pieces' byte sums, so a failed join
// costs no pass over its bytes.
bool ReceiveBuffer::recover(std::string_view piece, Bytes& out)
{
    if (pending_.empty() || piece.size() < kChecksumFieldSize)
        return false;
    const std::uint32_t expected = LastLe32(piece);
    if (expected > 0xFFFF)
        return false;
    const std::string_view tail = piece.substr(0, piece.size() - kChecksumFieldSize);
    std::uint64_t total = WeightedTotal(tail, 0);
    std::uint64_t length = tail.size();
    std::uint64_t joinedBytes = piece.size();
    for (std::size_t i = pending_.size(); i-- > 0;) {
        const Piece& head = pending_[i];
        total += WeightedTotal(kEol, length);
        length += kEol.size();
        total += WeightedTotal(head.sums, head.bytes.size(), length);
        length += head.bytes.size();
        joinedBytes += kEol.size() + head.bytes.size();
        if (joinedBytes > limit_)
            return false;
        const auto first = static_cast<unsigned char>(head.bytes.empty() ? kEol[0] : head.bytes[0]);
        const std::uint64_t candidate = length % 2 == 1 ? total - 255 * std::uint64_t{first} : total;
        if (ChecksumFromTotal(candidate) != expected)
            continue;
        Bytes joined;
        joined.reserve(joinedBytes);
        for (std::size_t j = i; j < pending_.size(); ++j) {
            joined.append(pending_[j].bytes);
            joined.append(kEol);
        }
        joined.append(piece);
        if (!HasMessageShape(joined))
            continue;
        out = std::move(joined);
        // The pieces joined were used; only those before them are dropped.
        pending_.resize(i);
        discardPending();
        return true;
    }
    return false;
}

void ReceiveBuffer::keepPending(std::string_view piece)
{
    if (pending_.size() == kMaxPendingPieces || pendingBytes_ + piece.size() > limit_) {
        // Oldest first: a message is always recovered from its newest pieces.
        std::size_t drop = 0;
        std::size_t freed = 0;
        while (drop < pending_.size() &&
               (pending_.size() - drop == kMaxPendingPieces || pendingBytes_ - freed + piece.size() > limit_)) {
            freed += pending_[drop].bytes.size();
            ++drop;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
        pendingBytes_ -= freed;
        stats_.discardedPieces += drop;
        stats_.evictedPieces += drop;
    }
    pending_.push_back(Piece{Bytes(piece), SumBytes(piece)});
    pendingBytes_ += piece.size();
}

void ReceiveBuffer::discardPending()
{
    stats_.discardedPieces += pending_.size();
    pending_.clear();
    pendingBytes_ = 0;
}

void ReceiveBuffer::clear()
{
    input_.clear();
    start_ = searchFrom_ = 0;
    discardPending();
}

} // namespace orv::proto
