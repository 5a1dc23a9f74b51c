// nextToken and splitLine: cutting text lines into tokens in place.
#include "Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// All tokens nextToken gives for text, until it returns null.
std::vector<std::string> allTokens(std::string text, const char *delims)
{
    std::vector<std::string> tokens;
    // text is a by-value copy, so the terminators nextToken writes never reach the caller's
    // string. For an empty text this points at its closing null, which is still a valid start.
    char *cursor = &text[0];
    while (char *token = nextToken(&cursor, delims))
        tokens.emplace_back(token);
    return tokens;
}

struct SplitCase {
    const char *line;
    int capacity;
    std::vector<std::string> tokens;
};

class SplitLine : public ::testing::TestWithParam<SplitCase> {};

} // namespace

TEST(NextToken, SplitsLikeStrsep)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(allTokens("a,b", ","), (V{"a", "b"}));
    // Empty tokens count here: n delimiters give n + 1 tokens, so ",a," yields three. An empty
    // delimiter set leaves the text whole.
    EXPECT_EQ(allTokens("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(allTokens(",a,", ","), (V{"", "a", ""}));
    EXPECT_EQ(allTokens("", ","), (V{""}));
    EXPECT_EQ(allTokens("a b\tc", " \t"), (V{"a", "b", "c"}));
    EXPECT_EQ(allTokens("a,b", ""), (V{"a,b"}));
}

TEST(NextToken, MovesTheCursorPastTheDelimiterAndEndsWithNull)
{
    char text[] = "ab;cd";
    char *cursor = text;
    EXPECT_EQ(nextToken(&cursor, ";"), text);
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(cursor, text + 3);
    EXPECT_EQ(nextToken(&cursor, ";"), text + 3);
    // The last token has no delimiter after it, so the cursor becomes null. That makes the
    // following call return null and ends the loop in allTokens.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(nextToken(&cursor, ";"), nullptr);
    EXPECT_EQ(nextToken(nullptr, ";"), nullptr);
}

TEST_P(SplitLine, StoresTheNonEmptyTokensUpToTheCapacity)
{
    const SplitCase &c = GetParam();
    std::string line = c.line;
    // One slot beyond the capacity, with every slot preset to a non-null marker, so that both a
    // missing null and a write past the end show up.
    std::vector<char *> tokens(size_t(c.capacity) + 1, reinterpret_cast<char *>(&line));
    // count goes in as the capacity and comes back as the number of tokens stored.
    int count = c.capacity;
    splitLine(&count, tokens.data(), &line[0]);

    ASSERT_EQ(count, int(c.tokens.size()));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(tokens[size_t(i)]), c.tokens[size_t(i)]) << i;
        // Tokens point into the line itself.
        EXPECT_GE(tokens[size_t(i)], &line[0]);
        EXPECT_LT(tokens[size_t(i)], &line[0] + line.size());
    }
    // A null follows the tokens when the line ran out before the capacity;
    // a full array is not written past.
    if (count < c.capacity) {
        EXPECT_EQ(tokens[size_t(count)], nullptr);
    }
    EXPECT_EQ(tokens[size_t(c.capacity)], reinterpret_cast<char *>(&line));
}

// Unlike nextToken, splitLine drops empty tokens: "A,,B\r" gives two. "one two" with capacity 2
// fills the array exactly, so no null is expected after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLine,
    ::testing::Values(SplitCase{"", 100, {}}, SplitCase{"A,,B\r", 100, {"A", "B"}},
                      SplitCase{" \t,\r\n", 100, {}}, SplitCase{"set reg 0x62, 7", 100, {"set", "reg", "0x62", "7"}},
                      SplitCase{"one two three", 2, {"one", "two"}}, SplitCase{"one two", 2, {"one", "two"}},
                      SplitCase{"x", 0, {}}, SplitCase{"  lead and trail  ", 10, {"lead", "and", "trail"}}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return "Case" + std::to_string(info.index); });

TEST(SplitLineLimits, KeepsTheRestOfTheLineUntouchedOnceTheArrayIsFull)
{
    char line[] = "a b c d";
    char *tokens[2];
    int count = 2;
    splitLine(&count, tokens, line);
    EXPECT_EQ(count, 2);
    // "a" and "b" take offsets 0 and 2, and the separator at 3 ends "b". The space between "c" and
    // "d" must still be a space.
    EXPECT_EQ(std::string(line + 4), "c d");
}

TEST(SplitLineLimits, HundredOfHundredAndFiftyValues)
{
    std::string line;
    for (int i = 0; i < 150; ++i)
        line += std::to_string(i) + (i < 149 ? "," : "");
    // Exactly 100 slots, with no room for a closing null. Values equal their indexes, so the last
    // one kept is 99.
    std::vector<char *> tokens(100);
    int count = 100;
    splitLine(&count, tokens.data(), &line[0]);
    ASSERT_EQ(count, 100);
    EXPECT_STREQ(tokens[0], "0");
    EXPECT_STREQ(tokens[99], "99");
}
