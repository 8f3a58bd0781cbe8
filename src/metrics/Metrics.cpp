/*
 * Renders counters, gauges and histograms in the Prometheus text format. Histograms keep a count
 * per bucket and sum them into cumulative figures only when read. The Registry keeps one Entry per
 * metric in the order it was registered. `add` checks each name, and the typed registration
 * methods then fill in one member of the new Entry. A scrape's `render` walks the entries in that
 * order, and each Entry writes its HELP and TYPE lines and then its samples. On Linux,
 * AddProcessMetrics adds readers of the process's own figures from /proc, getrusage and getrlimit;
 * on other systems it adds nothing.
 */
#include "Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace orv::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1))
{
    // Bounds must strictly ascend: a duplicate bound is refused as well as a falling one. An empty
    // list is allowed and gives a single +Inf bucket.
    if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
        std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
        throw std::invalid_argument("histogram bounds must ascend");
    // There is one bucket per bound plus the +Inf bucket, so the index runs to bounds_.size()
    // inclusive.
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
        buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) noexcept
{
    // lower_bound finds the first bound >= v, so a value equal to a bound counts in that bound's
    // bucket, as `le` means. With bounds {1, 2}: 1 goes to bucket 0, 1.5 to bucket 1, and 3 to
    // bucket 2 (+Inf).
    const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const
{
    Snapshot s;
    s.cumulative.resize(bounds_.size() + 1);
    std::uint64_t total = 0;
    // Each bucket is read on its own while other threads may be observing, so each figure is a
    // recent value, not one taken at a single instant. The running total turns per-bucket counts
    // into cumulative ones, and its last element is the total count.
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative[i] = total;
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
}

// Gives the same total as snapshot().cumulative.back(), without building the vector.
std::uint64_t Histogram::count() const
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
        total += buckets_[i].load(std::memory_order_relaxed);
    return total;
}

// Example: start 1, factor 2, count 4 gives {1, 2, 4, 8}. A count of 0 gives an empty list.
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count)
{
    std::vector<double> b;
    double v = start;
    for (std::size_t i = 0; i < count; ++i, v *= factor)
        b.push_back(v);
    return b;
}

std::vector<double> LatencyBuckets()
{
    return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

void AppendNumber(std::string& out, double v)
{
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[32];
    std::to_chars_result r;
    // An integral value below 9e15 is exact in a double and fits int64, so it is printed with
    // every digit (1e15 as 1000000000000000, not in exponent form). Any other value gets the
    // shortest round-trip form that to_chars writes.
    if (v == std::trunc(v) && std::fabs(v) < 9.0e15)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    else
        r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

// The first character must be a letter, '_' or ':'; digits are allowed only after it. So "x9"
// passes and "9x" fails.
bool ValidName(std::string_view n)
{
    if (n.empty())
        return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

bool ValidLabel(std::string_view n)
{
    // A label may not contain ':' or begin with "__". "le" is refused because AppendHistogram adds
    // that label itself.
    return ValidName(n) && n.find(':') == std::string_view::npos && n.substr(0, 2) != "__" && n != "le";
}

bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Label values (quotes true) also escape '"'. HELP text escapes only backslash and newline.
void AppendEscaped(std::string& out, std::string_view s, bool quotes)
{
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quotes && c == '"')
            out += "\\\"";
        else
            out += c;
    }
}

// Writes {k="v",k2="v2"}. With no labels there are no braces at all.
void AppendLabels(std::string& out, const Labels& labels)
{
    if (labels.empty())
        return;
    out += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first)
            out += ',';
        first = false;
        out += k;
        out += "=\"";
        AppendEscaped(out, v, true);
        out += '"';
    }
    out += '}';
}

void AppendSample(std::string& out, std::string_view name, const Labels& labels, double v)
{
    out += name;
    AppendLabels(out, labels);
    out += ' ';
    AppendNumber(out, v);
    out += '\n';
}

// `labels` is taken by value so that an "le" pair can be appended and rewritten for each bucket
// without touching the caller's list. Example: bounds {0.1, 1} and observations 0.05, 0.5, 3 give
// le="0.1" 1, le="1" 2, le="+Inf" 3, then _sum 3.55 and _count 3.
void AppendHistogram(std::string& out, std::string_view name, Labels labels, const Histogram& h)
{
    const auto s = h.snapshot();
    const std::string bucket = std::string(name) + "_bucket";
    labels.emplace_back("le", "");
    for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
        std::string le;
        // The bucket after the last bound is +Inf.
        AppendNumber(le, i < h.bounds().size() ? h.bounds()[i] : INFINITY);
        labels.back().second = std::move(le);
        AppendSample(out, bucket, labels, static_cast<double>(s.cumulative[i]));
    }
    // _sum and _count carry only the caller's labels, not "le".
    labels.pop_back();
    AppendSample(out, std::string(name) + "_sum", labels, s.sum);
    // _count is taken from the same snapshot as the +Inf bucket, so the two always agree.
    AppendSample(out, std::string(name) + "_count", labels, static_cast<double>(s.cumulative.back()));
}

} // namespace

// The registration methods set one of the pointer members, `read` or `info`. render checks them in
// a fixed order, and an entry with none of them set is written as an info sample of value 1.
struct Registry::Entry {
    std::string name;
    std::string help;
    std::string type;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
    std::unique_ptr<StatusCounters> status;
    std::string statusLabel;
    std::function<double()> read;
    Labels info;

    void render(std::string& out) const
    {
        out += "# HELP ";
        out += name;
        out += ' ';
        AppendEscaped(out, help, false);
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        if (counter)
            AppendSample(out, name, {}, static_cast<double>(counter->value()));
        else if (gauge)
            AppendSample(out, name, {}, gauge->value());
        else if (histogram)
            AppendHistogram(out, name, {}, *histogram);
        else if (counters) {
            for (std::size_t i = 0; i < counters->size(); ++i)
                AppendSample(out, name, {{counters->label(), counters->values()[i]}},
                             static_cast<double>((*counters)[i].value()));
        } else if (gauges) {
            for (std::size_t i = 0; i < gauges->size(); ++i)
                AppendSample(out, name, {{gauges->label(), gauges->values()[i]}}, (*gauges)[i].value());
        } else if (histograms) {
            for (std::size_t i = 0; i < histograms->size(); ++i)
                AppendHistogram(out, name, {{histograms->label(), histograms->values()[i]}}, (*histograms)[i]);
        } else if (status) {
            // Only codes with a nonzero count produce a sample, in ascending order.
            for (int code = 100; code <= 599; ++code) {
                if (const auto v = status->value(code))
                    AppendSample(out, name, {{statusLabel, std::to_string(code)}}, static_cast<double>(v));
            }
        } else if (read) {
            AppendSample(out, name, {}, read());
        } else {
            AppendSample(out, name, info, 1);
        }
    }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::add(std::string name, std::string help, std::string_view type)
{
    // Name rules are checked before the entry is stored, so a refused name leaves nothing
    // registered.
    if (!ValidName(name))
        throw std::invalid_argument("bad metric name: " + name);
    // The test is both ways round: a counter must end in _total, and a gauge or histogram must
    // not.
    if ((type == "counter") != EndsWith(name, "_total"))
        throw std::invalid_argument("a counter's name, and only a counter's, ends in _total: " + name);
    // Duplicates are found by a linear scan, which is fine because registration happens once at
    // start-up.
    for (const auto& e : entries_) {
        if (e->name == name)
            throw std::invalid_argument("metric registered twice: " + name);
    }
    auto e = std::make_unique<Entry>();
    e->name = std::move(name);
    e->help = std::move(help);
    e->type = type;
    // Entries are held by unique_ptr, so the reference returned here and the metric objects handed
    // to callers stay at the same address as more entries are added.
    entries_.push_back(std::move(e));
    return *entries_.back();
}

Counter& Registry::counter(std::string name, std::string help)
{
    auto& e = add(std::move(name), std::move(help), "counter");
    e.counter = std::make_unique<Counter>();
    return *e.counter;
}

Gauge& Registry::gauge(std::string name, std::string help)
{
    auto& e = add(std::move(name), std::move(help), "gauge");
    e.gauge = std::make_unique<Gauge>();
    return *e.gauge;
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> bounds)
{
    auto& e = add(std::move(name), std::move(help), "histogram");
    e.histogram = std::make_unique<Histogram>(std::move(bounds));
    return *e.histogram;
}

namespace {
void CheckLabel(const std::string& label, const std::vector<std::string>& values)
{
    if (!ValidLabel(label) || values.empty())
        throw std::invalid_argument("bad label: " + label);
}
} // namespace

Family<Counter>& Registry::counters(std::string name, std::string help, std::string label,
                                    std::vector<std::string> values)
{
    // The label is checked before add so that a bad label does not leave a half-made entry
    // registered. An empty value list is refused, so Family::at always has a last metric to fall
    // back to.
    CheckLabel(label, values);
    auto& e = add(std::move(name), std::move(help), "counter");
    e.counters = std::make_unique<Family<Counter>>(std::move(label), std::move(values));
    return *e.counters;
}

Family<Gauge>& Registry::gauges(std::string name, std::string help, std::string label, std::vector<std::string> values)
{
    CheckLabel(label, values);
    auto& e = add(std::move(name), std::move(help), "gauge");
    e.gauges = std::make_unique<Family<Gauge>>(std::move(label), std::move(values));
    return *e.gauges;
}

Family<Histogram>& Registry::histograms(std::string name, std::string help, std::string label,
                                        std::vector<std::string> values, std::vector<double> bounds)
{
    CheckLabel(label, values);
    auto& e = add(std::move(name), std::move(help), "histogram");
    // Each label value gets its own Histogram, built from a copy of the same bounds.
    e.histograms = std::make_unique<Family<Histogram>>(std::move(label), std::move(values), bounds);
    return *e.histograms;
}

StatusCounters& Registry::statusCounters(std::string name, std::string help, std::string label)
{
    if (!ValidLabel(label))
        throw std::invalid_argument("bad label: " + label);
    auto& e = add(std::move(name), std::move(help), "counter");
    e.status = std::make_unique<StatusCounters>();
    e.statusLabel = std::move(label);
    return *e.status;
}

void Registry::gaugeFunction(std::string name, std::string help, std::function<double()> read)
{
    add(std::move(name), std::move(help), "gauge").read = std::move(read);
}

void Registry::counterFunction(std::string name, std::string help, std::function<double()> read)
{
    // Its type is counter, so add requires the name to end in _total.
    add(std::move(name), std::move(help), "counter").read = std::move(read);
}

void Registry::info(std::string name, std::string help, Labels labels)
{
    if (!EndsWith(name, "_info"))
        throw std::invalid_argument("an info metric's name ends in _info: " + name);
    // All labels are checked before add, so one bad key registers nothing.
    for (const auto& [k, v] : labels) {
        if (!ValidLabel(k))
            throw std::invalid_argument("bad label: " + k);
    }
    // The type is gauge, so add's _total rule holds: an _info name never ends in _total.
    add(std::move(name), std::move(help), "gauge").info = std::move(labels);
}

void Registry::render(std::string& out) const
{
    for (const auto& e : entries_)
        e->render(out);
}

std::string Registry::render() const
{
    std::string out;
    // 160 bytes per entry is only a starting size. The string grows past it when needed.
    out.reserve(entries_.size() * 160);
    render(out);
    return out;
}

namespace {

#if defined(__linux__)
double StartTimeSeconds()
{
    // Field 22 of /proc/self/stat: start time in clock ticks after boot.
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f)
        return 0;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The last ')' is searched for because the command name, which sits in parentheses, may itself
    // contain spaces or ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p)
        return 0;
    unsigned long long start = 0;
    // After ")": state is field 3; start time is field 22.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &start) != 1)
        return 0;
    // If /proc/stat has no btime line, boot stays 0.
    double boot = 0;
    if (std::FILE* s = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, s)) {
            unsigned long long b = 0;
            if (std::sscanf(line, "btime %llu", &b) == 1) {
                boot = static_cast<double>(b);
                break;
            }
        }
        std::fclose(s);
    }
    // Clock ticks are turned into seconds by the tick rate. Example: 12345 ticks at 100 per second
    // is 123.45 s after boot.
    return boot + static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
#endif

} // namespace

void AddProcessMetrics(Registry& registry)
{
#if defined(__linux__)
    registry.counterFunction("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        // User and system time are added separately for seconds and microseconds before being
        // combined.
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    });
    registry.gaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.", [] {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            long size = 0;
            // statm's second field is the resident size in pages. The first, the total size, is
            // read and ignored.
            if (std::fscanf(f, "%ld %ld", &size, &pages) != 2)
                pages = 0;
            std::fclose(f);
        }
        return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
    });
    // Start time does not change, so it is read once at registration and the reader returns the
    // saved value.
    const double start = StartTimeSeconds();
    registry.gaugeFunction("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           [start] { return start; });
    registry.gaugeFunction("process_max_fds", "Maximum number of open file descriptors.", [] {
        rlimit l{};
        // The soft limit (rlim_cur) is reported. A failed call reports 0.
        return getrlimit(RLIMIT_NOFILE, &l) == 0 ? static_cast<double>(l.rlim_cur) : 0.0;
    });
#else
    (void)registry;
#endif
}

} // namespace orv::metrics
