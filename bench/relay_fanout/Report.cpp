/*
 * Turns measured numbers into table cells and prints them as pipe-delimited text tables. Fixed and
 * Ratio give "-" in place of any value that is not finite or has no usable divisor, so a missing
 * figure shows as a dash instead of "nan" or "inf". PrintTable maps each Row onto eleven fixed
 * columns and passes them to PrintColumns. PrintColumns first measures the widest cell of each
 * column, then writes the heading, a rule of dashes and one padded line per row.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orv::bench {

std::string Fixed(double value, int decimals)
{
    // NaN and both infinities print as "-" rather than the text that printf would give for them.
    if (!std::isfinite(value))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Ratio(double ours, double other)
{
    // The negated test also rejects a NaN divisor, since every comparison with NaN is false; zero
    // or negative divisors give "-" as well.
    if (!(other > 0) || !std::isfinite(ours) || !std::isfinite(other))
        return "-";
    // Ratios of 10 or more get one decimal, smaller ones two: 25 over 2 prints "12.5", 3 over 2
    // prints "1.50".
    return Fixed(ours / other, ours / other >= 10 ? 1 : 2);
}

void PrintColumns(std::ostream& out, const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& rows)
{
    // Each width starts at its heading's length; any cells past the number of headings are ignored
    // both here and when printing.
    std::vector<std::size_t> widths(heads.size());
    for (std::size_t i = 0; i < heads.size(); ++i)
        widths[i] = heads[i].size();
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    auto line = [&](const std::vector<std::string>& c) {
        out << '|';
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // A row shorter than the headings is padded with empty cells, so every line has the
            // same number of columns.
            const std::string cell = i < c.size() ? c[i] : std::string();
            out << ' ' << cell << std::string(widths[i] - cell.size(), ' ') << " |";
        }
        out << '\n';
    };
    line(heads);
    out << '|';
    for (std::size_t w : widths)
        out << std::string(w + 2, '-') << '|';
    out << '\n';
    for (const auto& row : rows)
        line(row);
}

void PrintTable(std::ostream& out, const std::vector<Row>& rows)
{
    const std::vector<std::string> heads = {"run",        "figure",   "ours",       "redis",  "raw",    "limit",
                                            "ours/redis", "ours/raw", "ours/limit", "target", "verdict"};
    std::vector<std::vector<std::string>> cells;
    for (const auto& r : rows)
        cells.push_back({r.section, r.metric, r.ours, r.redis, r.raw, r.limit, r.vsRedis, r.vsRaw, r.vsLimit, r.target,
                         r.verdict});
    PrintColumns(out, heads, cells);
}

} // namespace orv::bench
