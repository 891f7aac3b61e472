// A test's check that lines stand in a text in the given order (others may
// come between them), for the rows that read a program's whole report.
#ifndef SCENARIOS_IN_ORDER_H
#define SCENARIOS_IN_ORDER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline ::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    std::size_t from = 0;
    for (const std::string &line : lines) {
        const std::size_t at = text.find(line, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\" in:\n" << text;
        from = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

#endif
