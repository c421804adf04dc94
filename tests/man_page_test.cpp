// Checks the hand-written manual page against the program it describes: the
// kernels it shows are the catalogue's, and it names the project's version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue.h"

namespace {

std::vector<std::string> ManPageLines() {
    std::ifstream in(KERNPIX_MAN_PAGE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One kernel row as the page writes it in no-fill mode: each weight is a sign
// column (roff's minus sign or a blank) and a digit, two blanks apart.
std::string RoffKernelRow(const KernelWeights& weights, int row) {
    std::string text;
    for (int column = 0; column < 3; ++column) {
        const int weight = weights[3 * row + column];
        text += column > 0 ? "  " : "";
        text += (weight < 0 ? "\\-" : " ") + std::to_string(std::abs(weight));
    }
    return text;
}

TEST(ManPage, ShowsEveryFilterWithTheCataloguesKernel) {
    const std::vector<std::string> lines = ManPageLines();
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

    for (int number = 1; number <= 6; ++number) {
        SCOPED_TRACE(testing::Message() << "filter " << number);
        const NumberedFilter* filter = FindNumberedFilter(number);
        size_t at = begin;
        while (at < end && lines[at] != ".B " + std::to_string(number)) {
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
        for (int row = 0; row < 3; ++row) {
            EXPECT_EQ(lines[at + 4 + row], RoffKernelRow(filter->weights, row)) << "row " << row;
        }
        EXPECT_EQ(lines[at + 7], ".fi");
    }
}

TEST(ManPage, NamesTheProjectVersion) {
    const std::vector<std::string> lines = ManPageLines();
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

}  // namespace
