// Counters, gauges and histograms that any thread may move and a scrape
// renders in the Prometheus text format. Values are relaxed atomics, so a
// scrape never takes a lock the hot paths hold. Every metric and every label
// value is registered up front (labels come from a fixed list, never from
// outside input), before the threads that move them start. No Qt, no Boost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::metrics {

class Counter {
public:
    void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
    void sub(double v) noexcept { value_.fetch_sub(v, std::memory_order_relaxed); }
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Histogram {
public:
    // Upper bounds, ascending; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);
    void observe(double v) noexcept;

    struct Snapshot {
        std::vector<std::uint64_t> cumulative; // per bound, then +Inf (== count)
        double sum = 0;
    };
    Snapshot snapshot() const;
    const std::vector<double>& bounds() const { return bounds_; }
    std::uint64_t count() const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_; // not cumulative; bounds_.size() + 1
    std::atomic<double> sum_{0};
};

// Bucket bounds: `count` of them from `start`, each `factor` times the last.
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count);
// For latencies in seconds: 1 ms to about 65 s.
std::vector<double> LatencyBuckets();

// One metric per value of one label, the values fixed when it is made.
template <class M> class Family {
public:
    template <class... Args> Family(std::string label, std::vector<std::string> values, const Args&... args)
        : label_(std::move(label)), values_(std::move(values))
    {
        for (std::size_t i = 0; i < values_.size(); ++i)
            metrics_.push_back(std::make_unique<M>(args...));
    }
    M& operator[](std::size_t i) { return *metrics_.at(i); }
    const M& operator[](std::size_t i) const { return *metrics_.at(i); }
    // By label value; the last one when there is no such value (make that "other").
    M& at(std::string_view value)
    {
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (values_[i] == value)
                return *metrics_[i];
        }
        return *metrics_.back();
    }
    const std::string& label() const { return label_; }
    const std::vector<std::string>& values() const { return values_; }
    std::size_t size() const { return metrics_.size(); }

private:
    std::string label_;
    std::vector<std::string> values_;
    std::vector<std::unique_ptr<M>> metrics_;
};

// Counts by HTTP status code, 100 to 599 (others are dropped): a label with
// a bounded set of values without listing them. Only codes seen are rendered.
class StatusCounters {
public:
    void inc(int status) noexcept
    {
        if (status >= 100 && status <= 599)
            counts_[static_cast<std::size_t>(status - 100)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t value(int status) const noexcept
    {
        return status >= 100 && status <= 599 ? counts_[static_cast<std::size_t>(status - 100)].load(std::memory_order_relaxed) : 0;
    }

private:
    std::atomic<std::uint64_t> counts_[500] = {};
};

// Label pairs of a metric that has constant ones (a build's version).
using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Names follow Prometheus's rules: [a-zA-Z_:][a-zA-Z0-9_:]*; counters end
    // in _total. A bad name or a name given twice throws std::invalid_argument:
    // a programming error the first test finds.
    Counter& counter(std::string name, std::string help);
    Gauge& gauge(std::string name, std::string help);
    Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);
    Family<Counter>& counters(std::string name, std::string help, std::string label, std::vector<std::string> values);
    Family<Gauge>& gauges(std::string name, std::string help, std::string label, std::vector<std::string> values);
    Family<Histogram>& histograms(std::string name, std::string help, std::string label,
                                  std::vector<std::string> values, std::vector<double> bounds);
    StatusCounters& statusCounters(std::string name, std::string help, std::string label = "code");
    // Read when scraped, on the scraping thread: only for what that thread may read.
    void gaugeFunction(std::string name, std::string help, std::function<double()> read);
    void counterFunction(std::string name, std::string help, std::function<double()> read);
    // A gauge of 1 whose labels tell something constant (name ends in _info).
    void info(std::string name, std::string help, Labels labels);

    // The text exposition format, version 0.0.4, appended to `out`.
    void render(std::string& out) const;
    std::string render() const;

    // Content-Type of what render() writes.
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    struct Entry;
    Entry& add(std::string name, std::string help, std::string_view type);
    std::deque<std::unique_ptr<Entry>> entries_;
};

// The process's own figures under their usual names (process_cpu_seconds_total,
// process_resident_memory_bytes, process_start_time_seconds, process_max_fds):
// cheap to read, so a scrape many times a second costs little.
void AddProcessMetrics(Registry& registry);

// A number as the text format writes it: integers without a fraction, +Inf, -Inf, NaN.
void AppendNumber(std::string& out, double v);

} // namespace orv::metrics
