// Drives a RelayEngine and records what it asks for, as readable lines:
//   "2 < 304 Broadcast starting ..."   a message queued for connection 2
//   "2 < 200 #3"                        frame 3
//   "2 < 301 3/500"                     the user counts
//   "close 2", "drain 2", "log <text>", "directory", "directory delete"
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Catalogue.h"
#include "MsgReader.h"
#include "RelayEngine.h"
#include "WireBuilder.h"

namespace orv::test {

struct Decoded {
    std::int32_t code = 0;
    std::map<std::int32_t, std::variant<std::int32_t, std::string>> keys;

    std::int32_t integer(std::int32_t key) const { return std::get<std::int32_t>(keys.at(key)); }
    const std::string& text(std::int32_t key) const { return std::get<std::string>(keys.at(key)); }
};

// Decodes one queued buffer: exactly one message, its checksum right, "EOL" at the end.
inline Decoded Decode(const std::string& wire)
{
    using namespace proto;
    Decoded out;
    if (wire.size() < kEol.size() || wire.substr(wire.size() - kEol.size()) != kEol)
        throw std::runtime_error("no EOL at the end");
    Bytes message = wire.substr(0, wire.size() - kEol.size());
    if (!PassesCheck(message) || !HasMessageShape(message))
        throw std::runtime_error("not one checked message");
    MsgStream msg{message, 0};
    out.code = MsgReadKeys(msg, [&](std::int32_t key, MsgStream& m) {
        switch (key) {
        case keyData:
        case keyUser:
        case keyCamera:
        case keyPassword:
        case keyMarker:
        case keyBroadcast:
        case keyStatus: out.keys[key] = MsgReadText(m); return true;
        case keyChecksum: return false;
        default: out.keys[key] = MsgReadInt(m); return true;
        }
    });
    return out;
}

inline std::string Describe(const Decoded& d)
{
    using namespace proto;
    std::string s = std::to_string(d.code);
    switch (d.code) {
    case msgFrame:
    case msgResend: s += " #" + std::to_string(d.integer(keyNumber)); break;
    case msgUsers: s += " " + std::to_string(d.integer(keyUsers)) + "/" + std::to_string(d.integer(keyMaxUsers)); break;
    case msgStatus: s += " " + d.text(keyStatus); break;
    default: break;
    }
    return s;
}

struct Recorder : server::RelayOutput {
    std::vector<std::string> lines;
    std::vector<std::pair<server::ConnId, server::SharedBytes>> sent;
    std::set<server::ConnId> drainWanted;
    std::map<server::ConnId, int> keepAlives; // counted, not recorded as lines
    std::map<server::ConnId, std::size_t> queued; // what Queued reports
    std::map<server::ConnId, std::optional<server::CloseLabel>> closeReasons; // the last close's

    void Send(server::ConnId id, const server::SharedBytes& bytes) override
    {
        const Decoded d = Decode(*bytes);
        if (d.code == proto::msgKeepAlive) {
            ++keepAlives[id];
            return;
        }
        sent.emplace_back(id, bytes);
        lines.push_back(std::to_string(id) + " < " + Describe(d));
    }
    std::size_t Queued(server::ConnId id) const override
    {
        const auto it = queued.find(id);
        return it == queued.end() ? 0 : it->second;
    }
    void Close(server::ConnId id, std::optional<server::CloseLabel> why) override
    {
        lines.push_back("close " + std::to_string(id));
        closeReasons[id] = why;
    }
    void WantDrain(server::ConnId id) override
    {
        drainWanted.insert(id);
        lines.push_back("drain " + std::to_string(id));
    }
    void Log(std::string_view text) override { lines.push_back("log " + std::string(text)); }
    void DirectoryChanged(bool Delete) override { lines.push_back(Delete ? "directory delete" : "directory"); }
};

inline proto::Bytes FrameWire(std::int32_t n, std::string_view data = "zz", std::int32_t offset = 0,
                              std::string_view marker = "m")
{
    return WireBuilder(proto::msgFrame)
        .integer(proto::keyNumber, n)
        .integer(proto::keyOffset, offset)
        .text(proto::keyMarker, marker)
        .data(proto::keyData, data)
        .wire();
}

class EngineHarness {
public:
    explicit EngineHarness(server::RelaySettings settings = {})
        : engine(std::make_unique<server::RelayEngine>(std::move(settings), out))
    {
    }

    // A connection that is accepted and established; false when refused.
    bool Connect(server::ConnId id)
    {
        return ConnectFrom(id, "10.0.0." + std::to_string(id));
    }
    bool ConnectFrom(server::ConnId id, const std::string& address)
    {
        Advance(step);
        if (!engine->ConnectionRequested(address))
            return false;
        engine->Established(id, address);
        return true;
    }
    void Closed(server::ConnId id)
    {
        Advance(step);
        engine->Closed(id);
    }
    // Moves the clock on by `ms` and runs what is due.
    void Advance(server::Millis ms)
    {
        now += ms;
        engine->Tick(now);
    }
    void Feed(server::ConnId id, const proto::Bytes& wire)
    {
        Advance(step);
        engine->DataIn(id, wire);
    }

    // Connects, passes the password and registers as camera "CAM".
    void Camera(server::ConnId id, std::string_view name = "CAM", std::string_view password = "")
    {
        Connect(id);
        Feed(id, WireBuilder(proto::msgPassword).text(proto::keyPassword, password).wire());
        Feed(id, WireBuilder(proto::msgCameraName).text(proto::keyCamera, name).wire());
    }
    void Viewer(server::ConnId id)
    {
        Connect(id);
        Hello(id);
    }
    void Hello(server::ConnId id) { Feed(id, WireBuilder(proto::msgViewerHello).text(proto::keyUser, "User").wire()); }
    void Frame(server::ConnId id, std::int32_t n) { Feed(id, FrameWire(n)); }
    void Resend(server::ConnId id, std::int32_t n)
    {
        Feed(id, WireBuilder(proto::msgResend).integer(proto::keyNumber, n).wire());
    }
    void Done(server::ConnId id) { Feed(id, WireBuilder(proto::msgDone).wire()); }

    // Runs the catch-up steps of `id` for as long as the engine asks for them.
    void DrainAll(server::ConnId id)
    {
        for (int guard = 0; guard < 100000 && out.drainWanted.erase(id) > 0; ++guard)
            engine->Drained(id);
    }

    // The lines recorded since the last Take.
    std::vector<std::string> Take()
    {
        std::vector<std::string> lines;
        lines.swap(out.lines);
        out.sent.clear();
        return lines;
    }

    Recorder out;
    std::unique_ptr<server::RelayEngine> engine;
    server::Millis now = 0;
    // How far the clock moves before each connection and each piece of data:
    // by default far enough apart that every change of the user count is
    // sent at once.
    server::Millis step = server::kUsersIntervalMs;
};

} // namespace orv::test
