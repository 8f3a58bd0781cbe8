/*
 * Encodes commands as RESP arrays of bulk strings and parses a stream of RESP replies that can
 * arrive in pieces of any size. feed appends bytes to one buffer, and next tries to parse a single
 * whole value starting at start_. parse works on a copy of the position, so a value cut off by the
 * end of the buffer leaves start_ where it was and is parsed again from its first byte once more
 * bytes have been fed. A malformed stream is signalled inside the parser by throwing
 * runtime_error, which next turns into Next::Error.
 */
#include "Resp.h"

#include <charconv>
#include <stdexcept>

namespace orv::bench {
namespace {

// Limits on input: nesting of at most 8 arrays, bulk strings of at most 512 MiB, and arrays of at
// most 2^20 items; anything larger is reported as an error.
constexpr int kMaxDepth = 8;
constexpr std::int64_t kMaxBulk = std::int64_t{512} << 20;
constexpr std::int64_t kMaxItems = 1 << 20;

// The whole text must be one number: empty text, trailing characters or a value outside int64 all
// throw.
std::int64_t ParseInteger(std::string_view text)
{
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size())
        throw std::runtime_error("bad RESP integer");
    return value;
}

} // namespace

// Example: {"PUBLISH", "ch", "hi"} gives "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$2\r\nhi\r\n";
// lengths are byte counts, so parts may hold any bytes.
std::string RespCommand(std::initializer_list<std::string_view> parts)
{
    std::string out;
    auto header = [&out](char type, std::size_t n) {
        out += type;
        out += std::to_string(n);
        out += "\r\n";
    };
    header('*', parts.size());
    for (std::string_view part : parts) {
        header('$', part.size());
        out.append(part);
        out += "\r\n";
    }
    return out;
}

void RespParser::feed(std::string_view bytes)
{
    // The consumed prefix is dropped only once it is at least half the buffer, so erasing costs
    // little on average; this also moves the bytes, which is why parse keeps offsets and not
    // pointers.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

RespParser::Next RespParser::next(RespValue& out)
{
    // parse moves a local copy; start_ only advances after a whole value. After an Error, start_
    // stays put, so later calls fail again on the same bytes.
    std::size_t pos = start_;
    try {
        if (!parse(pos, out, 0))
            return Next::NeedMore;
    } catch (const std::runtime_error&) {
        return Next::Error;
    }
    start_ = pos;
    return Next::Value;
}

bool RespParser::readLine(std::size_t& pos, std::string_view& line)
{
    // The line excludes the CRLF, and pos ends up just past it; without a CRLF yet, nothing
    // changes and the caller waits for more bytes.
    const std::size_t end = buffer_.find("\r\n", pos);
    if (end == std::string::npos)
        return false;
    line = std::string_view(buffer_).substr(pos, end - pos);
    pos = end + 2;
    return true;
}

bool RespParser::parse(std::size_t& pos, RespValue& out, int depth)
{
    if (depth > kMaxDepth)
        throw std::runtime_error("RESP nesting too deep");
    // An empty remainder means no value has begun, which is NeedMore, not an error.
    if (pos >= buffer_.size())
        return false;
    const char type = buffer_[pos];
    std::size_t at = pos + 1;
    std::string_view line;
    if (!readLine(at, line))
        return false;
    // The target is reset here so a reused RespValue keeps nothing from its previous contents.
    out.items.clear();
    out.text.clear();
    out.integer = 0;
    switch (type) {
    case '+':
        out.type = RespValue::Type::Simple;
        out.text = line;
        break;
    case '-':
        out.type = RespValue::Type::Error;
        out.text = line;
        break;
    case ':':
        out.type = RespValue::Type::Integer;
        out.integer = ParseInteger(line);
        break;
    case '$': {
        const std::int64_t length = ParseInteger(line);
        // "$-1" is the null bulk string and has no body or trailing CRLF to read.
        if (length == -1) {
            out.type = RespValue::Type::Null;
            break;
        }
        if (length < 0 || length > kMaxBulk)
            throw std::runtime_error("bad RESP bulk length");
        const auto n = static_cast<std::size_t>(length);
        // Waits for the n body bytes plus their CRLF; the subtraction cannot underflow because
        // readLine left `at` at most at the buffer's end.
        if (buffer_.size() - at < n + 2)
            return false;
        if (buffer_.compare(at + n, 2, "\r\n") != 0)
            throw std::runtime_error("RESP bulk string not terminated");
        out.type = RespValue::Type::Bulk;
        out.text.assign(buffer_, at, n);
        at += n + 2;
        break;
    }
    case '*': {
        const std::int64_t count = ParseInteger(line);
        // "*-1" is the null array.
        if (count == -1) {
            out.type = RespValue::Type::Null;
            break;
        }
        if (count < 0 || count > kMaxItems)
            throw std::runtime_error("bad RESP array length");
        out.type = RespValue::Type::Array;
        // Items are parsed in place; if the bytes run out inside one, the partly filled value is
        // discarded by returning false, and the next call starts over.
        out.items.resize(static_cast<std::size_t>(count));
        for (auto& item : out.items)
            if (!parse(at, item, depth + 1))
                return false;
        break;
    }
    default: throw std::runtime_error("unknown RESP type");
    }
    pos = at;
    return true;
}

} // namespace orv::bench
