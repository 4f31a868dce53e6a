#include "regexp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "section_fixture.h"

using section_fixture::ConfigTest;

namespace {

struct MatchCase {
    const char* pattern;
    int flags;
    const char* text;
    bool matches;
};

TEST(Regexp, CompileFlagsAndMatching) {
    const MatchCase cases[] = {
        {"abc", 0, "xxabcxx", true},  // anywhere in the text
        {"abc", 0, "xxABCxx", false},
        {"abc", REG_FLAG_ICASE, "xxABCxx", true},
        {"^text/", REG_FLAG_ICASE, "Text/HTML", true},
        {"^text/", REG_FLAG_ICASE, "application/text/", false},
        {"^b$", REG_FLAG_ICASE, "a\nb\nc", false},
        {"^b$", REG_FLAG_ICASE | REG_FLAG_NEWLINE, "a\nb\nc", true},
        {"(a|b)+c", 0, "xabbac", true},
        {"", 0, "", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        RegexPtr regex(reg_compile(c.pattern, c.flags));
        ASSERT_NE(nullptr, regex);
        EXPECT_EQ(c.matches, reg_exec(regex.get(), c.text) == 0);
    }
    EXPECT_EQ(nullptr, reg_compile_optional("", REG_FLAG_ICASE));
    RegexPtr absent;
    EXPECT_NE(0, reg_exec(absent.get(), "anything"));
}

TEST_F(ConfigTest, RegexpCompileFailureIsLogged) {
    EXPECT_EQ(nullptr, reg_compile("(unclosed", REG_FLAG_ICASE));
    EXPECT_TRUE(logged("failed to compile regular expression: (unclosed"));
    EXPECT_EQ(nullptr, reg_sub_compile("a[b", 0));
    EXPECT_TRUE(logged("failed to compile regular expression: a[b"));
}

TEST(Regexp, FreeingNothingIsFatal) {
    EXPECT_EXIT(
        {
            daemonize = 0;
            dup2(STDERR_FILENO, STDOUT_FILENO);
            reg_free(nullptr);
        },
        ::testing::ExitedWithCode(1), "ASSERTION: src/regexp:[0-9]+ in function reg_free");
}

struct SubFree {
    void operator()(regex_sub_t* sub) const { reg_sub_free(sub); }
};
struct MatchFree {
    void operator()(regmatch_sub_t* match) const { reg_sub_match_free(match); }
};
using SubPtr = std::unique_ptr<regex_sub_t, SubFree>;
using MatchPtr = std::unique_ptr<regmatch_sub_t, MatchFree>;

TEST(Regexp, SubstitutionMatch) {
    SubPtr sub(reg_sub_compile("(\\w+)@(example)\\.org", 0));
    ASSERT_NE(nullptr, sub);
    MatchPtr match(reg_sub_exec(sub.get(), "mail joe@example.org now"));
    ASSERT_NE(nullptr, match);
    EXPECT_EQ(5, match->start);
    EXPECT_EQ(20, match->end);
    EXPECT_EQ(3, match->count);
    EXPECT_EQ((std::vector<std::string>{"joe@example.org", "joe", "example"}), match->substrings);
    EXPECT_EQ(nullptr, reg_sub_exec(sub.get(), "nobody here"));

    // A group that takes no part in the match captures nothing.
    SubPtr optional(reg_sub_compile("a(x)?(b)", 0));
    MatchPtr m2(reg_sub_exec(optional.get(), "ab"));
    ASSERT_NE(nullptr, m2);
    EXPECT_EQ(3, m2->count);
    EXPECT_EQ("", m2->substrings[1]);
    EXPECT_EQ("b", m2->substrings[2]);

    // Twenty groups: more than the fifteen of the replacement syntax.
    std::string many;
    for (int i = 0; i < 20; i++) many += "(.)";
    SubPtr wide(reg_sub_compile(many.c_str(), 0));
    MatchPtr m3(reg_sub_exec(wide.get(), "abcdefghijklmnopqrstuvwxyz"));
    ASSERT_NE(nullptr, m3);
    EXPECT_EQ(21, m3->count);
    EXPECT_EQ("t", m3->substrings[20]);
}

struct OptionCase {
    const char* pattern;
    int options;
    const char* text;
    bool matches;
};

TEST(Regexp, SubstitutionOptions) {
    const OptionCase cases[] = {
        {"ABC", 0, "abc", false},          {"ABC", REG_SUB_CASELESS, "abc", true},
        {"^b", 0, "a\nb", false},          {"^b", REG_SUB_MULTILINE, "a\nb", true},
        {"a.b", 0, "a\nb", false},         {"a.b", REG_SUB_DOTALL, "a\nb", true},
        {"a b # comment", 0, "ab", false}, {"a b # comment", REG_SUB_EXTENDED, "ab", true},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        SubPtr sub(reg_sub_compile(c.pattern, c.options));
        ASSERT_NE(nullptr, sub);
        MatchPtr match(reg_sub_exec(sub.get(), c.text));
        EXPECT_EQ(c.matches, match != nullptr);
    }
}

struct ReplaceCase {
    const char* replacement;
    const char* expected;
};

TEST(Regexp, SubstitutionReplacement) {
    // One group: "$2" has nothing to give.
    SubPtr sub(reg_sub_compile("/old/(\\w+)", 0));
    MatchPtr match(reg_sub_exec(sub.get(), "http://host/old/page"));
    ASSERT_NE(nullptr, match);
    const ReplaceCase cases[] = {
        {"/new/$1", "/new/page"},
        {"[$0]", "[/old/page]"},
        {"a$2b", "ab"},
        {"a$xb", "ab"},
        {"cost $$5", "cost $5"},
        {"end$", "end$"},
        {"\\q", "q"},
        {"\\\\", "\\"},
        {"\\a\\e\\f\\n\\r\\t", "\a\x1b\f\n\r\t"},
        {"tail\\", "tail\\"},
        {"@who@/$1", "me/page"},
        {"@@", "@"},
        {"@nobody@x", "x"},
        // Variables are expanded first: a "$1" in a value is replaced too.
        {"@ref@", "page"},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.replacement);
        std::map<std::string, std::string> variables = {{"who", "me"}, {"ref", "$1"}};
        char* out = reg_sub_parse(match.get(), c.replacement, variables);
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.expected, out);
        free(out);
    }
    std::map<std::string, std::string> variables;
    char* out = reg_sub_parse(match.get(), "@nobody@", variables);
    free(out);
    EXPECT_EQ(1u, variables.count("nobody"));
}

}  // namespace
