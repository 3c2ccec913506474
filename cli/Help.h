// tarvex-cli's help: CLI11's, with its texts wrapped to the terminal's
// usual 80 columns.
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

// Text broken at blanks into lines of at most `width` characters (UTF-8
// counted as shown); a word longer than that stands on a line of its own.
// Line breaks already in the text stay.
std::string Wrapped(const std::string& text, size_t width);

// CLI11's help with its texts wrapped to 80 columns, the commands in one
// section "Commands", and the top level's usage given as the synopsis of
// each command.
class tHelpFormatter : public CLI::Formatter {
public:
    static constexpr size_t kWidth = 80;
    static constexpr size_t kNameColumn = 28;

    explicit tHelpFormatter(std::string synopsis);

    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* command) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;

private:
    std::string synopsis_;
};
