// The one table of a benchmark run: our relay, Redis, the raw fan-out, the
// loopback limit, the ratios.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orv::bench {

struct Row {
    std::string section;
    std::string metric;
    std::string ours;
    std::string redis;
    std::string raw;     // the raw fan-out: copies bytes to every subscriber, parses nothing
    std::string limit;   // the machine: one loopback TCP pair; for latency the bare fan-out
    std::string vsRedis; // ours / redis
    std::string vsRaw;   // ours / raw
    std::string vsLimit; // ours / limit
    std::string target;
    std::string verdict; // met, missed, or empty when the row has no target
};

std::string Fixed(double value, int decimals);
std::string Ratio(double ours, double other);

void PrintTable(std::ostream& out, const std::vector<Row>& rows);
// Any table: a heading line, a rule, one line a row, columns padded to fit.
void PrintColumns(std::ostream& out, const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& rows);

} // namespace orv::bench
