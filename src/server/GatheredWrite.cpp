/*
 * Sends up to kGather pieces in one non-blocking sendmsg call, retrying when a signal interrupts
 * it, and reports a full socket buffer as 0 bytes taken.
 */
#include "GatheredWrite.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace orv::server {

std::int64_t WriteSome(std::intptr_t descriptor, const std::string_view* pieces, std::size_t count)
{
    iovec iov[kGather];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<char*>(pieces[i].data());
        iov[i].iov_len = pieces[i].size();
    }
    msghdr message = {};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE;
        // MSG_DONTWAIT keeps even a blocking socket from waiting.
        const ssize_t sent = ::sendmsg(static_cast<int>(descriptor), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

} // namespace orv::server
