// HTTP/1.1 requests taken from a byte stream: the request line and headers
// only (the fragment routes take no bodies), with bounded sizes, pipelining
// and keep-alive. No sockets, no Qt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::server {

struct HttpRequest {
    std::string method;
    std::string target;
    bool keepAlive = true;
};

class HttpRequestParser {
public:
    // A request line with its headers may hold this many bytes.
    static constexpr std::size_t kMaxHead = 8192;

    enum class Next {
        Request,  // `out` holds the next request
        NeedMore, // everything fed so far is taken apart
        Error,    // answer `errorStatus()` and close the connection
    };

    void feed(std::string_view bytes);
    Next next(HttpRequest& out);
    int errorStatus() const { return errorStatus_; }
    // Bytes held that are not yet a whole request.
    std::size_t buffered() const { return input_.size() - start_; }

private:
    Next fail(int status);

    std::string input_;
    std::size_t start_ = 0;
    int errorStatus_ = 0;
};

} // namespace orv::server
