// Helpers shared by the benchmark programs: wall-clock timing of a piece of
// work (best and median of several runs) and a plain text table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct WallTime {
    double best = 0, median = 0;  // seconds
    int runs = 0;
};

// Runs fn `runs` times (after `warmup` untimed runs) and returns the best
// and the median wall time of one run.
inline WallTime time_runs(const std::function<void()>& fn, int runs, int warmup = 1) {
    for (int i = 0; i < warmup; ++i) fn();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        fn();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2], runs};
}

// A table printed with its columns aligned; the first column left-aligned,
// the others right-aligned.
class Table {
public:
    Table(std::string title, std::vector<std::string> header) : title_(std::move(title)) { rows_.push_back(std::move(header)); }
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    // A line of text under the row before it, indented, outside the columns
    // (their widths do not count it).
    void line(std::string text) { lines_.emplace_back(rows_.size() - 1, std::move(text)); }
    void note(std::string text) { notes_.push_back(std::move(text)); }
    void print(std::FILE* out = stdout) const {
        std::vector<std::size_t> w;
        for (const auto& r : rows_)
            for (std::size_t i = 0; i < r.size(); ++i) {
                if (w.size() <= i) w.push_back(0);
                w[i] = std::max(w[i], r[i].size());
            }
        std::fprintf(out, "\n%s\n", title_.c_str());
        std::size_t total = 0;
        for (auto x : w) total += x + 2;
        const std::string rule(total, '-');
        for (std::size_t ri = 0; ri < rows_.size(); ++ri) {
            const auto& r = rows_[ri];
            std::string line;
            for (std::size_t i = 0; i < r.size(); ++i) {
                const std::string pad(w[i] - r[i].size(), ' ');
                line += i == 0 ? r[i] + pad : pad + r[i];
                if (i + 1 < r.size()) line += "  ";
            }
            std::fprintf(out, "%s\n", line.c_str());
            if (ri == 0) std::fprintf(out, "%s\n", rule.c_str());
            for (const auto& [after, text] : lines_)
                if (after == ri) std::fprintf(out, "    %s\n", text.c_str());
        }
        for (const auto& n : notes_) std::fprintf(out, "  %s\n", n.c_str());
    }

private:
    std::string title_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::string> notes_;
    std::vector<std::pair<std::size_t, std::string>> lines_;  // (row index, text)
};

// "met" / "MISSED" for a goal check.
inline std::string verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace bench
