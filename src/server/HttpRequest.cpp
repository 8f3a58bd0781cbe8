/*
 * Splits a byte stream into HTTP/1.0 and 1.1 request heads: feed() appends bytes, and each next()
 * call takes one head from start_, checks its request line and a few headers, and fills an
 * HttpRequest. Any rejection sets a status that sticks, drops the buffer, and makes every later
 * call return Error, so the caller answers that status and closes.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace orv::server {
namespace {

// A trailing CR is stripped as well, so a value such as " close\r" compares as "close".
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Each comma-separated item is trimmed and compared without case: "Keep-Alive, Upgrade" holds
// "keep-alive".
bool HasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (EqualsNoCase(Trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The characters a method may use: letters, digits and these symbols; anything else in the method
// gives 400.
bool IsTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

void HttpRequestParser::feed(std::string_view bytes)
{
    if (errorStatus_ != 0)
        return;
    // What went before is handled: keep only the unfinished part.
    if (start_ > 0 && start_ >= input_.size() / 2) {
        // Compacting only once the handled part is at least half the buffer spreads the erase cost
        // over many pipelined requests: 3000 handled of 4000 is erased, 1000 of 4000 waits.
        input_.erase(0, start_);
        start_ = 0;
    }
    input_.append(bytes);
}

HttpRequestParser::Next HttpRequestParser::fail(int status)
{
    errorStatus_ = status;
    input_.clear();
    start_ = 0;
    return Next::Error;
}

HttpRequestParser::Next HttpRequestParser::next(HttpRequest& out)
{
    if (errorStatus_ != 0)
        return Next::Error;
    // Blank lines before a request are allowed.
    while (input_.size() - start_ >= 2 && input_.compare(start_, 2, "\r\n") == 0)
        start_ += 2;
    const std::string_view rest = std::string_view(input_).substr(start_);
    const std::size_t end = rest.find("\r\n\r\n");
    // Without an end of head, more than kMaxHead bytes can never become a valid request, so they
    // are refused with 431 instead of being buffered without bound.
    if (end == std::string_view::npos)
        return rest.size() > kMaxHead ? fail(431) : Next::NeedMore;
    // The limit counts the closing blank line: an end at 8189 makes 8193 bytes, over 8192.
    if (end + 4 > kMaxHead)
        return fail(431);
    // The head keeps its last CRLF, so every header line below, the last one included, ends with
    // CRLF.
    const std::string_view head = rest.substr(0, end + 2);
    // start_ moves past the blank line, so the next call begins at a pipelined request.
    start_ += end + 4;

    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    // Exactly two spaces are needed: a missing second one, or a third one as in a target holding a
    // space, fails.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return fail(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar) || target.empty())
        return fail(400);
    // Spaces, control bytes and DEL in the target are refused.
    if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return fail(400);
    bool keepAlive = false;
    if (version == "HTTP/1.1")
        keepAlive = true;
    else if (version != "HTTP/1.0")
        return fail(version.substr(0, 5) == "HTTP/" ? 505 : 400);

    bool hasHost = false;
    std::string_view headers = head.substr(lineEnd + 2);
    while (!headers.empty()) {
        const std::size_t eol = headers.find("\r\n");
        const std::string_view field = headers.substr(0, eol);
        // Each line ends with CRLF, so eol is always found and remove_prefix stays in range.
        headers.remove_prefix(eol + 2);
        const std::size_t colon = field.find(':');
        // No folded lines, no blank before the colon (request smuggling).
        if (colon == 0 || colon == std::string_view::npos || field.front() == ' ' || field.front() == '\t' ||
            field[colon - 1] == ' ' || field[colon - 1] == '\t')
            return fail(400);
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = Trim(field.substr(colon + 1));
        // "close" wins when both tokens appear; with neither, the version's default stays.
        if (EqualsNoCase(name, "Connection")) {
            if (HasToken(value, "close"))
                keepAlive = false;
            else if (HasToken(value, "keep-alive"))
                keepAlive = true;
        } else if (EqualsNoCase(name, "Host")) {
            hasHost = true;
        } else if (EqualsNoCase(name, "Content-Length")) {
            // Only an exact "0" passes, so "00" or any real length gets 413.
            if (value != "0")
                return fail(413); // these routes take no body
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            // Chunked or any other body framing is refused outright.
            return fail(501);
        }
    }
    // HTTP/1.1 needs a Host header; 1.0 does not.
    if (version == "HTTP/1.1" && !hasHost)
        return fail(400);
    out.method = std::string(method);
    out.target = std::string(target);
    out.keepAlive = keepAlive;
    return Next::Request;
}

} // namespace orv::server
