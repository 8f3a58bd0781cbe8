// A connection's outgoing messages: shared, immutable encoded buffers that
// are handed to the socket in order, a piece at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::net {

using SharedBytes = std::shared_ptr<const std::string>; // shared by every connection it goes to

// A ring of buffer references: queuing a message that many connections share
// copies no bytes, and the ring keeps its room, so a steady stream allocates
// nothing per message.
class SendQueue {
public:
    void push(SharedBytes bytes);

    bool empty() const { return count_ == 0; }
    std::size_t messages() const { return count_; }
    // Bytes not yet handed over.
    std::size_t bytes() const { return bytes_; }

    // The part of the first message not yet handed over.
    std::string_view front() const;
    // The unsent parts of the first messages, up to out.size() of them, for
    // one gathered write. Returns how many it filled.
    std::size_t gather(std::span<std::string_view> out) const;
    // `n` bytes from the front were handed over.
    void consume(std::size_t n);

    void clear();

private:
    std::vector<SharedBytes> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t offset_ = 0; // into the first message
    std::size_t bytes_ = 0;
};

} // namespace orv::net
