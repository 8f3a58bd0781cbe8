// Just enough of the Redis serialization protocol (RESP2) for publish/subscribe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv::bench {

// A command as an array of bulk strings.
std::string RespCommand(std::initializer_list<std::string_view> parts);

struct RespValue {
    enum class Type { Simple, Error, Integer, Bulk, Null, Array };
    Type type = Type::Null;
    std::int64_t integer = 0;
    std::string text; // simple string, error or bulk string
    std::vector<RespValue> items;
};

// Takes a stream of replies in pieces of any size and gives complete values.
class RespParser {
public:
    enum class Next { Value, NeedMore, Error };

    void feed(std::string_view bytes);
    Next next(RespValue& out);
    std::size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    // Parses one value at `pos`; false when the bytes end first. Throws on
    // a malformed stream.
    bool parse(std::size_t& pos, RespValue& out, int depth);
    bool readLine(std::size_t& pos, std::string_view& line);

    std::string buffer_;
    std::size_t start_ = 0;
};

} // namespace orv::bench
