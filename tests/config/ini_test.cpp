/*
 * Checks config::ParseIni with small files written out as table rows. Each IniValues row has to
 * parse and then yield one expected value, or none, for one key; each IniErrors row has to fail
 * with an exact text. Two plain tests cover what a row cannot state: a multi-line value that never
 * ends, and references that would grow without limit. Each row is parsed afresh, so the order of
 * rows does not matter.
 */
#include <gtest/gtest.h>

#include "config/ini.hpp"

namespace {

// want is a pointer so that a missing key (nullptr) stays apart from a present but empty one (""),
// which the empty_value row relies on. name becomes part of the test's name, so it has to be
// unique in its suite and made of letters, digits and underscores.
struct IniCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* want;  // nullptr: the key is absent
};

class IniValues : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniValues, ReadsValue) {
  const auto& c = GetParam();
  auto file = config::ParseIni(c.text);
  ASSERT_TRUE(file) << file.error().Text();
  // An empty section name asks for the keys that stand before the first header.
  const auto got = file->Get(c.section, c.key);
  // Compared as optionals: a value where none was wanted (or the reverse) is printed in full.
  if (c.want == nullptr) {
    EXPECT_EQ(got, std::nullopt);
  } else {
    EXPECT_EQ(got, std::optional<std::string>(c.want));
  }
}

// Some rows fix the order of work. Inline comments are cut before quotes are removed, so "a#b" in
// double quotes leaves "a with its lone quote, while backquotes and triple quotes protect the #.
// References are resolved repeatedly: z = %(y)s3 becomes %(x)s23 and then 123. One that names its
// own key or a missing key stays as written.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniValues,
    ::testing::Values(
        IniCase{"plain", "[app]\nport = 9090\n", "app", "port", "9090"},
        IniCase{"colon_delimiter", "[app]\nport: 9090\n", "app", "port", "9090"},
        IniCase{"first_delimiter_splits", "[a]\nk = x=y:z\n", "a", "k", "x=y:z"},
        IniCase{"bom_skipped", "\xEF\xBB\xBF[app]\nname = x\n", "app", "name", "x"},
        IniCase{"leading_space_and_crlf", "  [app]\r\n   name =  x  \r\n", "app", "name", "x"},
        IniCase{"hash_comment_line", "[a]\n# k = 1\nk = 2\n", "a", "k", "2"},
        IniCase{"semicolon_comment_line", "[a]\n; k = 1\n", "a", "k", nullptr},
        IniCase{"inline_hash_comment", "[a]\nname = ab#cd\n", "a", "name", "ab"},
        IniCase{"inline_semicolon_comment", "[a]\nname = ab ; cd\n", "a", "name", "ab"},
        IniCase{"double_quotes_removed", "[a]\nk = \"hello world\"\n", "a", "k", "hello world"},
        IniCase{"single_quotes_removed", "[a]\nk = 'x y'\n", "a", "k", "x y"},
        IniCase{"inner_quote_keeps_quotes", "[a]\nk = \"a\"b\"\n", "a", "k", "\"a\"b\""},
        IniCase{"quoted_hash_still_comment", "[a]\nk = \"a#b\"\n", "a", "k", "\"a"},
        IniCase{"backquote_literal", "[a]\nk = `p#s;w`\n", "a", "k", "p#s;w"},
        IniCase{"triple_quote_literal", "[a]\nk = \"\"\"p#s\"\"\"\n", "a", "k", "p#s"},
        IniCase{"backquote_multiline", "[a]\nk = `line1\nline2` \nj = 1\n", "a", "k",
                "line1\nline2"},
        IniCase{"triple_quote_multiline", "[a]\nk = \"\"\"one\n#two\n\"\"\"\n", "a", "k",
                "one\n#two\n"},
        IniCase{"continuation", "[a]\nk = abc\\\n   def\n", "a", "k", "abcdef"},
        IniCase{"continuation_chain", "[a]\nk = a\\\nb\\\nc\nj = 2\n", "a", "k", "abc"},
        IniCase{"later_key_wins", "[a]\nk = 1\nk = 2\n", "a", "k", "2"},
        IniCase{"section_reopened", "[a]\nk = 1\n[b]\n[a]\nk = 3\n", "a", "k", "3"},
        IniCase{"names_case_sensitive", "[App]\nport = 1\n", "app", "port", nullptr},
        IniCase{"section_name_untrimmed", "[ app ]\nport = 1\n", "app", "port", nullptr},
        IniCase{"text_after_header_ignored", "[app] trailing\nport = 1\n", "app", "port", "1"},
        IniCase{"header_up_to_last_bracket", "[a]b]\nk = 1\n", "a]b", "k", "1"},
        IniCase{"unnamed_section", "k = 1\n[a]\n", "", "k", "1"},
        IniCase{"empty_value", "[a]\nk =\n", "a", "k", ""},
        IniCase{"reference_same_section", "[a]\nhost = db\nurl = pg://%(host)s/x\n", "a", "url",
                "pg://db/x"},
        IniCase{"reference_unnamed_section", "root = /srv\n[a]\np = %(root)s/up\n", "a", "p",
                "/srv/up"},
        IniCase{"reference_missing_kept", "[a]\np = %(nothing)s/x\n", "a", "p", "%(nothing)s/x"},
        IniCase{"reference_nested", "[a]\nx = 1\ny = %(x)s2\nz = %(y)s3\n", "a", "z", "123"},
        IniCase{"reference_self_kept", "[a]\nx = a%(x)s\n", "a", "x", "a%(x)s"},
        IniCase{"yaml_lands_in_unnamed", "app:\n  port: 8080\n", "", "port", "8080"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IniErrorCase {
  const char* name;
  const char* text;
  const char* want;
};

// Kept apart from IniValues because a failed parse has no file to ask for a value.
class IniErrors : public ::testing::TestWithParam<IniErrorCase> {};

TEST_P(IniErrors, Fails) {
  auto file = config::ParseIni(GetParam().text);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), GetParam().want);
}

// Three of the four messages end with the offending line as written; an empty section name has
// nothing to quote. The config tests expect the unclosed_section text as well, behind Load's
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniErrors,
    ::testing::Values(
        IniErrorCase{"unclosed_section", "[app\nport = 1\n", "unclosed section: [app"},
        IniErrorCase{"empty_section", "[]\n", "empty section name"},
        IniErrorCase{"no_delimiter", "[a]\njustakey\n", "key-value delimiter not found: justakey"},
        IniErrorCase{"empty_key", "[a]\n= 5\n", "empty key name: = 5"}),
    [](const auto& info) { return std::string(info.param.name); });

// The value runs over line ends in search of its closing backquote and meets the end of the text.
// Only the failure is required here, not its wording.
TEST(IniSyntax, UnclosedMultilineValueIsAnError) {
  EXPECT_FALSE(config::ParseIni("[a]\nk = `never closed\nmore\n"));
}

// Keys that refer to each other twice over would double the value every round.
TEST(IniReferences, MutualReferencesStopGrowingAtTheSizeLimit) {
  // b names c twice and c names b, so each round turns one %(b)s into two. Parsing still succeeds,
  // as the limit applies to the value's growth and is not an error.
  auto file = config::ParseIni("[a]\na = %(b)s\nb = x%(c)s%(c)s\nc = %(b)s\n");
  ASSERT_TRUE(file);
  const auto value = file->Get("a", "a");
  if (!value)
    FAIL() << "a.a has no value";
  // The upper bound is 1,048,576 bytes. The lower one, 1,024, shows that the references really
  // were expanded and not left as written.
  EXPECT_LE(value->size(), size_t{1} << 20);
  EXPECT_GT(value->size(), size_t{1} << 10);
}

}  // namespace
