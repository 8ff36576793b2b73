// --help that fits an 80-column terminal: CLI11 (2.1) prints each option's
// description and the footer on one line however long; this formatter
// breaks them at spaces, each continuation under the text it continues.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace sim::cli {

inline constexpr std::size_t kHelpWidth = 80;

// Each line of `text` broken at spaces into lines of at most `width`
// characters, the continuations starting with `indent` spaces (counted in
// the width); the spacing inside a line is kept (a footer's table rows). A
// word too long for the room stands alone.
inline std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::string rest(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        while (rest.size() > width) {
            std::size_t cut = rest.rfind(' ', width);
            if (cut == std::string::npos || cut <= indent) cut = rest.find(' ', width);  // the long word alone
            if (cut == std::string::npos || cut <= indent) break;
            const std::size_t next = rest.find_first_not_of(' ', cut);
            const std::size_t keep = rest.find_last_not_of(' ', cut) + 1;
            if (next == std::string::npos) {
                rest.resize(keep);
                break;
            }
            out.append(rest, 0, keep);
            out += '\n';
            rest = std::string(indent, ' ') + rest.substr(next);
        }
        out += rest;
        if (nl == std::string_view::npos) break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

class WrappingFormatter : public CLI::Formatter {
    std::size_t desc_width() const {
        return kHelpWidth > get_column_width() + 20 ? kHelpWidth - get_column_width() : 20;
    }

public:
    // CLI11 itself indents a description's later lines by the name column.
    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrap_text(opt->get_description(), desc_width(), 0);
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), wrap_text(sub->get_description(), desc_width(), 0),
                                 get_column_width());
        return out.str();
    }

    // Each footer line's continuations go under the text after its first
    // gap of two spaces (a table row's second column), else four spaces in
    // from its own indent.
    std::string make_footer(const CLI::App* app) const override {
        const std::string footer = app->get_footer();
        if (footer.empty()) return {};
        std::string out;
        std::size_t pos = 0;
        while (pos < footer.size()) {
            const std::size_t nl = footer.find('\n', pos);
            const std::string_view line(footer.data() + pos, (nl == std::string::npos ? footer.size() : nl) - pos);
            const std::size_t lead = line.find_first_not_of(' ');
            std::size_t indent = lead == std::string_view::npos ? 0 : lead + 4;
            const std::size_t gap = lead == std::string_view::npos ? std::string_view::npos : line.find("  ", lead);
            const std::size_t column = gap == std::string_view::npos ? gap : line.find_first_not_of(' ', gap);
            if (column != std::string_view::npos && column < kHelpWidth / 2) indent = column;
            out += wrap_text(line, kHelpWidth, indent);
            out += '\n';
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return out + '\n';
    }
};

}  // namespace sim::cli
