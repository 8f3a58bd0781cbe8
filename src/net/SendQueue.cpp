/*
 * Buffers wait in a ring from head_, count_ of them; offset_ is how far into the head one has been
 * handed over, and bytes_ is the unsent total, which push raises and consume lowers, dropping each
 * buffer once all of it is handed over.
 */
#include "SendQueue.h"

#include <utility>

namespace orv::net {

void SendQueue::push(SharedBytes bytes)
{
    // Skipping null and empty buffers keeps every entry at least one byte long, so each pass of
    // consume's loop takes something.
    if (!bytes || bytes->empty())
        return;
    if (count_ == ring_.size()) {
        // When full, the ring doubles (the first time to 8) and its entries are moved in order to
        // the start. For example, with head 5 of 8, slots 5..7 and 0..4 become 0..7.
        std::vector<SharedBytes> grown(ring_.empty() ? 8 : ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(grown);
        head_ = 0;
    }
    bytes_ += bytes->size();
    ring_[(head_ + count_) % ring_.size()] = std::move(bytes);
    ++count_;
}

std::string_view SendQueue::front() const
{
    if (count_ == 0)
        return {};
    return std::string_view(*ring_[head_]).substr(offset_);
}

std::size_t SendQueue::gather(std::span<std::string_view> out) const
{
    const std::size_t count = out.size() < count_ ? out.size() : count_;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = *ring_[(head_ + i) % ring_.size()];
    if (count > 0)
        out[0].remove_prefix(offset_);
    return count;
}

void SendQueue::consume(std::size_t n)
{
    while (n > 0 && count_ > 0) {
        const std::size_t left = ring_[head_]->size() - offset_;
        const std::size_t take = n < left ? n : left;
        offset_ += take;
        bytes_ -= take;
        n -= take;
        if (offset_ == ring_[head_]->size()) {
            ring_[head_].reset();
            head_ = (head_ + 1) % ring_.size();
            --count_;
            offset_ = 0;
        }
    }
}

void SendQueue::clear()
{
    // Swapping with an empty vector gives back the ring's room as well, which consume never does.
    std::vector<SharedBytes>().swap(ring_);
    head_ = count_ = offset_ = bytes_ = 0;
}

} // namespace orv::net
