// A scripted HTTP/1.1 server on loopback, on the test's own io_context: each
// request head goes to `onRequest`, which answers it (or not: the connection
// stays open) with the peer's helpers, among them a body that never ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orv::test {

// Runs `context` on this thread until `done` holds or the time is up.
template <class Predicate>
bool RunUntil(boost::asio::io_context& context, Predicate&& done, std::chrono::milliseconds most = std::chrono::seconds(10))
{
    // The deadline is fixed once, and `done` is checked before each step, so a predicate that
    // already holds returns true without running a single handler.
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The context counts as stopped once it has run out of work, and after that it runs
        // nothing until restarted; restarting here lets a later post or connection still be
        // handled within the wait.
        if (context.stopped())
            context.restart();
        // Runs at most one handler and waits no more than 10 ms for it, so both `done` and the
        // deadline are checked again soon after each step.
        context.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline void RunFor(boost::asio::io_context& context, std::chrono::milliseconds time)
{
    // The predicate never holds, so this runs handlers for the whole time and the false result is
    // dropped.
    RunUntil(context, [] { return false; }, time);
}

class ScriptedServer {
public:
    using tcp = boost::asio::ip::tcp;

    // A Peer owns one accepted socket; `peers_` holds it, and each pending write's handler also
    // holds a shared_ptr to it.
    class Peer : public std::enable_shared_from_this<Peer> {
    public:
        explicit Peer(tcp::socket s) : socket(std::move(s)) {}
        // Written in order, after whatever was sent before.
        void send(std::string text)
        {
            // A write is started only when the queue was empty; otherwise the write in flight
            // continues with the next text from its handler, so at most one async_write runs at a
            // time. For example, send("a") starts writing "a", and send("b") made meanwhile only
            // queues "b".
            out_.push_back(std::move(text));
            if (out_.size() == 1)
                writeFront();
        }
        // Closes once everything sent is written.
        void closeAfterSent()
        {
            // The flag is set first so that, if a write is still running, its handler closes the
            // socket once the queue empties.
            closeAfter_ = true;
            if (out_.empty())
                closeNow();
        }
        void closeNow()
        {
            // Errors are ignored, so a socket the peer has already dropped is still closed without
            // complaint.
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        // The text being written stays at the front of the queue until its write completes, so
        // idle() is only true once every send has been written.
        bool idle() const { return out_.empty(); }
        // Not called when the drained queue was followed by closeAfterSent, since the handler
        // closes instead.
        std::function<void()> onWritten; // each time the queue runs dry

        tcp::socket socket;
        // Bytes read but not yet split into request heads.
        std::string in;

    private:
        void writeFront()
        {
            // The buffer refers to the front string, which stays in the deque until this handler
            // pops it; push_back on a deque keeps references to existing elements valid, so later
            // sends do not move it.
            boost::asio::async_write(socket, boost::asio::buffer(out_.front()),
                                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                         // On an error the front is left in the queue, so later
                                         // sends only queue and nothing more is written.
                                         if (ec)
                                             return;
                                         self->out_.pop_front();
                                         if (!self->out_.empty())
                                             return self->writeFront();
                                         if (self->closeAfter_)
                                             return self->closeNow();
                                         // Fires each time the queue drains; endless() uses it to
                                         // send one piece per drain, so pieces go only as fast as
                                         // the peer takes them.
                                         if (self->onWritten)
                                             self->onWritten();
                                     });
        }
        std::deque<std::string> out_;
        bool closeAfter_ = false;
    };

    // Called on the context's thread with the target, the text between the first two spaces of the
    // head, e.g. "/a" for "GET /a HTTP/1.1".
    std::function<void(const std::shared_ptr<Peer>&, const std::string& target)> onRequest;
    // Counts only the pieces' bytes, not the response head or the chunk framing.
    std::uint64_t endlessWritten = 0; // bytes of never-ending bodies written so far

    // Port 0 lets the system pick a free port; port() reads back the one it chose.
    explicit ScriptedServer(boost::asio::io_context& context)
        : acceptor_(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        // Accepting is armed at construction, so url() can be handed out before the context runs.
        accept();
    }
    ~ScriptedServer()
    {
        // Closes the socket of every peer ever accepted, including those whose connection already
        // ended.
        for (auto& p : peers_)
            p->closeNow();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port()) + "/" + path; }

    // A 200 whose body never ends: `piece()` again and again as fast as the
    // peer takes it, chunked or until close, until `piece()` gives nothing.
    void endless(const std::shared_ptr<Peer>& peer, bool chunked, std::function<std::string()> piece)
    {
        // Without chunking, the body's end is marked only by closing, hence the Connection: close
        // header.
        peer->send(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                   (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n"));
        // A weak pointer keeps the handler stored in the Peer from owning that same Peer.
        std::weak_ptr<Peer> weak = peer;
        // No piece is sent here; the first goes out once the head's write drains the queue and
        // fires this handler.
        peer->onWritten = [this, weak, chunked, piece] {
            auto p = weak.lock();
            if (!p)
                return;
            std::string next = piece();
            // An empty piece ends the body: chunked with the zero-size last chunk, otherwise by
            // closing after what was queued.
            if (next.empty()) {
                p->onWritten = nullptr;
                if (chunked)
                    p->send("0\r\n\r\n");
                else
                    p->closeAfterSent();
                return;
            }
            endlessWritten += next.size();
            if (chunked) {
                char size[20];
                // The chunk size is hex, so a 4096-byte piece is framed as "1000\r\n", the piece,
                // then "\r\n".
                std::snprintf(size, sizeof size, "%zx\r\n", next.size());
                p->send(size + next + "\r\n");
            } else {
                p->send(std::move(next));
            }
        };
    }

private:
    // Each accepted connection re-arms the accept; an error stops accepting for good.
    void accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            auto peer = std::make_shared<Peer>(std::move(socket));
            // Peers stay in `peers_` after their connection ends, so they live until the server
            // goes.
            peers_.push_back(peer);
            readHead(peer);
            accept();
        });
    }
    void readHead(const std::shared_ptr<Peer>& peer)
    {
        // The buffer is shared with the handler so it outlives the read; each read gets a fresh
        // one.
        auto buffer = std::make_shared<std::array<char, 4096>>();
        peer->socket.async_read_some(boost::asio::buffer(*buffer), [this, peer, buffer](boost::system::error_code ec,
                                                                                       std::size_t n) {
            if (ec)
                return;
            peer->in.append(buffer->data(), n);
            // Several heads can arrive in one read; each is cut off in turn, and bytes after the
            // last blank line stay in `in` for the next read. Request bodies are not skipped, so
            // any body bytes become part of the next head.
            for (std::size_t end = peer->in.find("\r\n\r\n"); end != std::string::npos; end = peer->in.find("\r\n\r\n")) {
                const std::string head = peer->in.substr(0, end);
                peer->in.erase(0, end + 4);
                const std::size_t a = head.find(' ');
                const std::size_t b = head.find(' ', a + 1);
                // Heads without two spaces are dropped, as are all heads while `onRequest` is
                // unset.
                if (a != std::string::npos && b != std::string::npos && onRequest)
                    onRequest(peer, head.substr(a + 1, b - a - 1));
            }
            // Reads again after every successful read, until the peer closes or the socket is
            // closed.
            readHead(peer);
        });
    }

    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Peer>> peers_;
};

} // namespace orv::test
