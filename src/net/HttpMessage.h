// HTTP requests and answers as the servers' handlers see them: plain data,
// with answers as shared buffers that are written without a copy. No Boost,
// no Qt, so the cores that answer requests build anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SendQueue.h"

namespace orv::net {

struct HttpRequest {
    std::string method;                       // "GET", "HEAD"
    std::string target;                       // path and query as sent
    bool keepAlive = true;
    std::string peer;                         // the peer's address as text, IPv4 without its ::ffff: mapping
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view header(std::string_view name) const; // case-insensitive; empty when absent
};

struct HttpResponse {
    int status = 200;
    SharedBytes head;                         // status line and headers, CRLFCRLF included
    std::vector<SharedBytes> body;            // written after the head, never copied
};

// Answers one request. Call it once, on the loop's thread; calling it after the
// connection has gone does nothing. Not calling it at once parks the request;
// the connection reads no further request meanwhile, and its idle/request
// timers do not run while it is parked.
using HttpRespond = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest, HttpRespond)>;

// The reason phrase of a status code ("Not Found").
std::string_view ReasonPhrase(int status);

// The one way every server here writes a head: status line, Content-Type,
// Content-Length, Cache-Control, extra header lines ("Name: value\r\n" each),
// Connection: close when !keepAlive, then the blank line. Caches and peers
// read these bytes, so their order and spelling stay as they are.
SharedBytes ResponseHead(int status, std::string_view contentType, std::size_t contentLength,
                         std::string_view cacheControl, bool keepAlive, std::string_view extraHeaders = {});

// A canned answer: ResponseHead and the body.
HttpResponse MakeResponse(int status, std::string_view contentType, std::string body, std::string_view cacheControl,
                          bool keepAlive, std::string_view extraHeaders = {});

} // namespace orv::net
