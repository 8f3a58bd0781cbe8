// One HTTP/1.1 GET over its own connection, read in bounded pieces: at most
// `piece` bytes of the body wait here, at most `piece` more wait undecoded,
// and nothing more is taken from the kernel until the owner reads, so a
// hostile endless body costs socket buffers, not memory.
// Content-Length, chunked and until-close bodies; no redirects, no reuse.
// http always; https when built with ORVANTA_TLS (the system's certificates,
// host name checked).
//
// Events run on the loop's thread, each from a handler of its own (never from
// inside a member call), and the owner may destroy the HttpGet inside any of
// them. After the destructor or abort() none runs.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv::net {

class HttpGet {
public:
    struct Events {
        std::function<void()> metaDataChanged; // the head came (once)
        std::function<void()> readyRead;       // more body waits
        std::function<void()> finished;        // done or failed (once); the last piece may wait unread
    };

    // No byte for `noByte`: it fails. An empty `userAgent` sends none.
    HttpGet(boost::asio::io_context& context, std::string_view url, std::size_t piece,
            std::chrono::milliseconds noByte, Events events, std::string_view userAgent = {});
    ~HttpGet();
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    int status() const;                 // 0 until the head is read
    const std::string& reason() const;  // the status line's text
    std::int64_t contentLength() const; // -1: not given
    // A header's value (name in any case); empty when absent.
    std::string header(std::string_view name) const;
    std::size_t bytesAvailable() const;
    std::uint64_t bytesReceived() const; // from the socket so far, head included
    std::string read(std::size_t most);
    void skip(std::size_t most);
    bool isFinished() const;
    bool failed() const;
    const std::string& errorString() const;
    bool timedOut() const; // failed for want of a byte
    // Closes the connection at once; no event runs after it.
    void abort();

    // True when https URLs can be fetched (built with TLS).
    static bool SupportsTls();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace orv::net
