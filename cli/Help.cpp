/*
 * Wraps help text to a fixed width and fits that wrapping into CLI11's formatter. Wrapped splits
 * text at its own line breaks and hands each line to WrappedParagraph, which fills lines word by
 * word and counts each UTF-8 character once through ShownWidth. tHelpFormatter sends option and
 * command texts through Wrapped at the width left beside the name column, and the description at
 * the full width. It replaces only the top level's usage, with the stored synopsis.
 */
#include "cli/Help.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace {

// How many characters a word shows: UTF-8 continuation bytes add none.
size_t ShownWidth(const std::string& word) {
    // Counts every byte not of the form 10xxxxxx, so "é" (two bytes in UTF-8) counts as 1.
    return static_cast<size_t>(std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One paragraph (no line breaks) broken into lines.
std::string WrappedParagraph(const std::string& paragraph, size_t width) {
    std::string out, line;
    size_t lineWidth = 0;
    std::istringstream words(paragraph);
    std::string word;
    // Extraction skips runs of blanks and tabs, so spacing inside a paragraph is not kept.
    while (words >> word) {
        const size_t w = ShownWidth(word);
        // Width 10, line "hello" (5), word "world": 5+1+5 = 11 > 10, so it starts a new line. A
        // word that comes first on a line is never moved or split, so a longer one stands alone.
        if (lineWidth > 0 && lineWidth + 1 + w > width) {
            out += line + '\n';
            line.clear();
            lineWidth = 0;
        }
        if (lineWidth > 0) {
            line += ' ';
            ++lineWidth;
        }
        line += word;
        lineWidth += w;
    }
    // The last line gets no newline; an empty paragraph gives "".
    return out + line;
}

}  // namespace

std::string Wrapped(const std::string& text, size_t width) {
    std::string out;
    std::istringstream lines(text);
    std::string paragraph;
    bool firstParagraph = true;
    while (std::getline(lines, paragraph)) {
        // Newlines go between paragraphs only, so a trailing newline in text is dropped, while
        // empty lines inside it stay.
        if (!firstParagraph) out += '\n';
        firstParagraph = false;
        out += WrappedParagraph(paragraph, width);
    }
    return out;
}

// The wrapped widths below (80 - 28 = 52) fit beside this name column.
tHelpFormatter::tHelpFormatter(std::string synopsis) : synopsis_(std::move(synopsis)) { column_width(kNameColumn); }

std::string tHelpFormatter::make_option_desc(const CLI::Option* option) const {
    return Wrapped(CLI::Formatter::make_option_desc(option), kWidth - kNameColumn);
}

std::string tHelpFormatter::make_subcommand(const CLI::App* command) const {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_display_name(true),
                             Wrapped(command->get_description(), kWidth - kNameColumn), kNameColumn);
    return out.str();
}

std::string tHelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = CLI::Formatter::make_description(app);
    return description.empty() ? description : Wrapped(description, kWidth) + "\n";
}

std::string tHelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    // Subcommands keep CLI11's usage; only the top level, which has no parent, shows the synopsis.
    if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return synopsis_;
}
