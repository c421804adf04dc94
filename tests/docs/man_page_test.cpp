// Checks the hand-written documents against the program they describe: the
// kernels that the manual page and the README's filter table show are the
// catalogue's, drawn as they lie over the picture on screen (the row above the
// pixel first, which is the catalogue's last row of weights), and the manual
// page names the project's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalogue_filters.h"
#include "filter/catalogue.h"

namespace {

std::vector<std::string> FileLines(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The weights of the kernel's line `line` on screen (0 the row above the
// pixel, 2 the row below): FreeImage keeps scanline 0 at the bottom of the
// picture, so the row above is scanline y + 1, the catalogue's third row.
std::vector<int> ScreenLine(const KernelWeights& weights, int line) {
    const int row = 2 - line;
    return {weights[3 * row], weights[3 * row + 1], weights[3 * row + 2]};
}

// One kernel line as text: each weight's sign (`minus`, or `plus` for the
// others) followed by its magnitude, the weights `between` apart. The manual
// page writes a sign column (roff's minus sign or a blank) and two blanks
// between; the README's table the minus sign U+2212 alone and one blank.
std::string KernelLine(const KernelWeights& weights, int line, const std::string& minus,
                       const std::string& plus, const std::string& between) {
    std::string text;
    for (const int weight : ScreenLine(weights, line)) {
        text += text.empty() ? "" : between;
        text += (weight < 0 ? minus : plus) + std::to_string(std::abs(weight));
    }
    return text;
}

std::string RoffKernelLine(const KernelWeights& weights, int line) {
    return KernelLine(weights, line, "\\-", " ", "  ");
}

std::string ReadmeKernelLine(const KernelWeights& weights, int line) {
    return KernelLine(weights, line, "\u2212", "", " ");
}

// The cells of a Markdown table row, trimmed ("| a | b |" gives a, b).
std::vector<std::string> TableCells(const std::string& row) {
    std::vector<std::string> cells;
    size_t start = row.find('|');
    while (start != std::string::npos) {
        const size_t end = row.find('|', start + 1);
        if (end == std::string::npos) {
            break;
        }
        std::string cell = row.substr(start + 1, end - start - 1);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
        start = end;
    }
    return cells;
}

TEST(ManPage, ShowsEveryFilterWithTheCataloguesKernel) {
    const std::vector<std::string> lines = FileLines(KERNPIX_MAN_PAGE);
    ASSERT_FALSE(lines.empty()) << "cannot read " << KERNPIX_MAN_PAGE;
    size_t begin = 0;
    while (begin < lines.size() && lines[begin] != ".SH FILTERS") {
        ++begin;
    }
    ASSERT_LT(begin, lines.size()) << "no FILTERS section";
    size_t end = begin + 1;
    while (end < lines.size() && lines[end].rfind(".SH ", 0) != 0) {
        ++end;
    }

    for (const NumberedFilter* filter : CatalogueFilters()) {
        SCOPED_TRACE(testing::Message() << "filter " << filter->number);
        size_t at = begin;
        while (at < end && lines[at] != ".B " + std::to_string(filter->number)) {
            ++at;
        }
        ASSERT_LT(at + 8, end) << "no entry";
        const std::string& summary = lines[at + 1];
        EXPECT_EQ(summary.rfind(filter->effect, 0), 0u) << summary;
        const std::string tail = "; divisor " + std::to_string(filter->divisor) + ", offset " +
                                 std::to_string(filter->offset);
        ASSERT_GE(summary.size(), tail.size());
        EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail) << summary;
        EXPECT_EQ(lines[at + 3], ".nf");
        for (int line = 0; line < 3; ++line) {
            EXPECT_EQ(lines[at + 4 + line], RoffKernelLine(filter->weights, line))
                << "line " << line;
        }
        EXPECT_EQ(lines[at + 7], ".fi");
    }
}

TEST(ManPage, NamesTheProjectVersion) {
    const std::vector<std::string> lines = FileLines(KERNPIX_MAN_PAGE);
    ASSERT_FALSE(lines.empty()) << "cannot read " << KERNPIX_MAN_PAGE;
    bool found = false;
    for (const std::string& line : lines) {
        if (line.rfind(".TH ", 0) == 0) {
            found = true;
            EXPECT_NE(line.find("\"kernpix " KERNPIX_VERSION "\""), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found) << "no .TH line";
}

TEST(Readme, FilterTableShowsEveryFilterWithTheCataloguesKernel) {
    const std::vector<std::string> lines = FileLines(KERNPIX_README);
    ASSERT_FALSE(lines.empty()) << "cannot read " << KERNPIX_README;
    size_t at = 0;
    while (at < lines.size() && lines[at] != "## The filters") {
        ++at;
    }
    while (at < lines.size() && lines[at].rfind("| Number |", 0) != 0) {
        ++at;
    }
    ASSERT_LT(at, lines.size()) << "no filter table under \"## The filters\"";
    EXPECT_EQ(TableCells(lines[at]),
              (std::vector<std::string>{"Number", "Row above", "Same row", "Row below", "Divisor",
                                        "Offset", "Effect"}));
    at += 2;  // past the heading and the alignment row

    int number = 0;
    for (; at < lines.size() && lines[at].rfind("|", 0) == 0; ++at) {
        ++number;
        SCOPED_TRACE(lines[at]);
        const std::vector<std::string> cells = TableCells(lines[at]);
        ASSERT_EQ(cells.size(), 7u);
        EXPECT_EQ(cells[0], std::to_string(number));
        const NumberedFilter* filter = FindNumberedFilter(number);
        ASSERT_NE(filter, nullptr);
        for (int line = 0; line < 3; ++line) {
            EXPECT_EQ(cells[1 + line], ReadmeKernelLine(filter->weights, line)) << "line " << line;
        }
        EXPECT_EQ(cells[4], std::to_string(filter->divisor));
        EXPECT_EQ(cells[5], std::to_string(filter->offset));
        EXPECT_EQ(cells[6].rfind(filter->effect, 0), 0u);
    }
    EXPECT_EQ(number, static_cast<int>(CatalogueFilters().size()));
}

// The lines from the first that starts with `first` up to, not including, the
// first line equal to `end`; empty when `first` is not found.
std::vector<std::string> BlockFrom(const std::vector<std::string>& lines, const std::string& first,
                                   const std::string& end) {
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(first, 0) != 0) {
        ++at;
    }
    std::vector<std::string> block;
    for (; at < lines.size() && lines[at] != end; ++at) {
        block.push_back(lines[at]);
    }
    return block;
}

// A line of a roff .nf block as it reads on the terminal: roff's minus sign,
// apostrophe and escaped backslash become the plain characters.
std::string RoffToText(std::string line) {
    const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}};
    for (const auto& [roff, text] : escapes) {
        for (size_t at = line.find(roff); at != std::string::npos;
             at = line.find(roff, at + text.size())) {
            line.replace(at, roff.size(), text);
        }
    }
    return line;
}

// The manual page's many-files example is the kernpix-batch example of
// docs/batch.md, so a reader of either runs the same command.
TEST(ManPage, ManyFilesExampleIsTheBatchDocumentsExample) {
    const std::vector<std::string> document =
        BlockFrom(FileLines(KERNPIX_BATCH_DOCUMENT), "mkdir edges", "```");
    ASSERT_FALSE(document.empty()) << "no kernpix-batch example in " << KERNPIX_BATCH_DOCUMENT;
    std::vector<std::string> page;
    for (const std::string& line : BlockFrom(FileLines(KERNPIX_MAN_PAGE), "mkdir edges", ".fi")) {
        page.push_back(RoffToText(line));
    }
    EXPECT_EQ(page, document);
}

// The lines from the first that contains `text` up to, not including, the
// first empty one (or one that starts with `stop`), joined by blanks; empty
// when no line contains `text`. Font macros (".B", ".BR") and the quotes
// around their arguments are dropped, so that roff reads as its words.
std::string ParagraphWith(const std::vector<std::string>& lines, const std::string& text,
                          const std::string& stop) {
    size_t at = 0;
    while (at < lines.size() && lines[at].find(text) == std::string::npos) {
        ++at;
    }
    std::string paragraph;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        std::string line = lines[at];
        if (!paragraph.empty() && !stop.empty() && line.rfind(stop, 0) == 0) {
            break;
        }
        if (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0) {
            line = line.substr(line.find(' ') + 1);
            line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        }
        paragraph += (paragraph.empty() ? "" : " ") + line;
    }
    return paragraph;
}

// Both documents tell the one exception to "nothing on standard error": the
// C library's own line, with the same example, after a decoder corrupted
// its memory.
TEST(ManPage, StandardErrorExceptionIsTheReadmes) {
    const std::string readme =
        ParagraphWith(FileLines(KERNPIX_README), "nothing goes to standard error", "");
    const size_t open = readme.find("(such as `");
    ASSERT_NE(open, std::string::npos) << "no example in the README's paragraph: " << readme;
    const size_t close = readme.find('`', open + 10);
    ASSERT_NE(close, std::string::npos) << readme;
    const std::string example = readme.substr(open + 10, close - open - 10);

    const std::string page =
        ParagraphWith(FileLines(KERNPIX_MAN_PAGE), "nothing goes to standard", ".TP");
    ASSERT_FALSE(page.empty()) << "the manual page says nothing about standard error";
    EXPECT_NE(page.find("except the C library's own line"), std::string::npos) << page;
    EXPECT_NE(page.find(example), std::string::npos)
        << "the manual page does not give the README's example, " << example << ": " << page;
}

}  // namespace
