// The relay's entry in the web directory on an Asio loop, without Qt: add,
// modify and delete requests by HTTP GET on HttpClient and Asio timers.
//
// One request is in flight at a time. A modify that finds one under way waits,
// and when it ends only the relay's state of that moment goes, at most every
// gap: a crowd of joining viewers costs the directory a few requests, not one
// each. An add or a delete abandons whatever is under way; after the delete no
// modify goes (connections that close then must not bring the entry back).
//
// A registration that fails (no answer, or an error status) is sent again, as
// a modify with the state of that moment, after 1 s, 2 s, 4 s ... up to 5
// minutes, or after the directory's Retry-After. A refusal is one console line,
// once per status until another comes or a registration succeeds. The delete
// is not repeated.
//
// The query text comes from the owner (RegistrationQueryText/DeleteQueryText
// with the relay's identity, DirectoryIdentity.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "HttpClient.h"

namespace orv::server {

struct DirectoryTiming {
    std::chrono::milliseconds gap{250};
    std::chrono::milliseconds timeout{10'000}; // with no byte from the directory
    std::chrono::milliseconds firstRetry{1'000};
    std::chrono::milliseconds lastRetry{5 * 60 * 1'000};
    // How long a delete waits for the answer to a request already sent.
    std::chrono::milliseconds deleteBehind{1'000};
};

class DirectoryRegistrar {
public:
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;

    using Timing = DirectoryTiming;
    enum class Notice { Add, Modify, Delete };
    struct Hooks {
        // The query ("?todo=...") for a notice, with the relay's state of that moment.
        std::function<std::string(Notice)> query;
        // "Directory refused the registration: 429 Too Many Requests"
        std::function<void(std::string_view)> consoleLine;
        // A notice was answered: ok, or refused or failed.
        std::function<void(bool ok)> noticeAnswered;
        // Nothing in flight and nothing waiting.
        std::function<void()> idle;
    };

    DirectoryRegistrar(boost::asio::io_context& context, std::string url, Hooks hooks, Timing timing = {});
    ~DirectoryRegistrar();
    DirectoryRegistrar(const DirectoryRegistrar&) = delete;
    DirectoryRegistrar& operator=(const DirectoryRegistrar&) = delete;

    void UpdateDirectory(bool Delete);

    // A request in flight or waiting.
    bool busy() const { return inFlight_ || modifyWaiting_ || deleteWaiting_; }
    // Time until a failed registration is sent again; 0 when none waits.
    ms retryIn() const;

    static constexpr std::size_t kAnswerLimit = 64 << 10;

private:
    void send(Notice notice);
    void abandon();
    void sendDelete();
    void onAnswer(const net::HttpAnswer& answer);
    void sendWaitingModify();
    void retryLater(std::string_view retryAfter);
    void tell(bool ok);

    boost::asio::io_context& context_;
    std::string url_;
    Hooks hooks_;
    Timing timing_;
    net::HttpClient http_;
    boost::asio::steady_timer gap_;
    boost::asio::steady_timer retry_;
    bool gapActive_ = false;
    bool retryActive_ = false;
    bool inFlight_ = false;
    bool inFlightIsDelete_ = false;
    bool addPending_ = true;
    bool modifyWaiting_ = false;
    bool deleted_ = false;
    bool deleteWaiting_ = false; // behind the request in flight
    bool everSent_ = false;
    Clock::time_point lastSent_{};
    ms retryMs_{0};       // the last wait; 0 after a success
    int lastRefusal_ = 0; // the status last put on the console
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace orv::server
