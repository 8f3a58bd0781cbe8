/*
 * Builds the text of HTTP answers and reads request headers. ResponseHead writes a head with the
 * status line from ReasonPhrase and a fixed header order into one shared buffer. MakeResponse
 * pairs that head with an optional body piece, and its Content-Length is taken from the body it is
 * given. HttpRequest::header finds a header by name without regard to ASCII case.
 */
#include "HttpMessage.h"

#include <algorithm>
#include <memory>

namespace orv::net {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only the ASCII letters A to Z fold, since adding 32 makes them lower case; every
               // other byte must match exactly, so "HOST" equals "host".
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

} // namespace

std::string_view HttpRequest::header(std::string_view name) const
{
    // The first header of that name wins when a peer sends it twice. A header sent with an empty
    // value looks the same as one that is absent.
    for (const auto& [n, v] : headers) {
        if (EqualNoCase(n, name))
            return v;
    }
    return {};
}

std::string_view ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Any code not listed here, such as 418, gets "Error" in its status line.
    default: return "Error";
    }
}

SharedBytes ResponseHead(int status, std::string_view contentType, std::size_t contentLength,
                         std::string_view cacheControl, bool keepAlive, std::string_view extraHeaders)
{
    std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
    h += ReasonPhrase(status);
    h += "\r\nContent-Type: ";
    h += contentType;
    // The length is written as given and is not checked against any body; MakeResponse passes
    // body.size().
    h += "\r\nContent-Length: " + std::to_string(contentLength) + "\r\nCache-Control: ";
    h += cacheControl;
    h += "\r\n";
    // The extra lines go in as they are, so each must end in CRLF or it runs into the next header.
    h += extraHeaders;
    if (!keepAlive)
        h += "Connection: close\r\n";
    h += "\r\n";
    return std::make_shared<const std::string>(std::move(h));
}

HttpResponse MakeResponse(int status, std::string_view contentType, std::string body, std::string_view cacheControl,
                          bool keepAlive, std::string_view extraHeaders)
{
    HttpResponse r;
    r.status = status;
    r.head = ResponseHead(status, contentType, body.size(), cacheControl, keepAlive, extraHeaders);
    // An empty body adds no piece, so only the head with Content-Length 0 is written.
    if (!body.empty())
        r.body.push_back(std::make_shared<const std::string>(std::move(body)));
    return r;
}

} // namespace orv::net
