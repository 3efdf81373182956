/*
 * Checks how one control request line is taken apart and how the command table is laid out. The
 * keyword is the first comma-separated field, trimmed and with ASCII letters upper-cased.
 * Arguments are the later fields exactly as received. The tails after the first and second comma
 * are cut from the raw text rather than rebuilt from fields. The split cases run as a single
 * parameterized test, and each row is checked against every view of the request.
 */
#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "app/TextReaders.h"
#include "ipc/CommandTable.h"
#include "ipc/ControlRequest.h"

namespace {

// One row per request text. It holds the expected keyword, the full field list, the three argument
// views and the two raw tails; for example "USE,a,,p" gives fields USE, a, an empty field and p,
// with tails "a,,p" and ",p".
struct SplitCase {
    const char* name;
    const char* received;
    const char* keyword;
    std::vector<std::string> fields;
    const char* a1;
    const char* a2;
    const char* a3;
    const char* afterFirstComma;
    const char* afterSecondComma;
};

// An empty or blank text has no fields at all, while ",,," keeps one empty field: trailing empty
// fields are dropped, yet the tails still hold the raw commas. Blanks are trimmed only for the
// keyword.
const SplitCase kSplitCases[] = {
    {"empty", "", "", {}, "", "", "", "", ""},
    {"only blanks", " \t\r\n", "", {}, "", "", "", "", ""},
    {"only commas", ",,,", "", {""}, "", "", "", ",,", ","},
    {"line end from the pipe", "VERSION\n", "VERSION", {"VERSION"}, "", "", "", "", ""},
    {"lower case and blanks around the keyword", " use ,hub1.114", "USE", {"use ", "hub1.114"}, "hub1.114", "", "",
     "hub1.114", ""},
    {"arguments keep their blanks", "USE, hub1.114 ", "USE", {"USE", " hub1.114"}, " hub1.114", "", "", " hub1.114",
     ""},
    {"trailing empty fields dropped", "USE,hub1.114,", "USE", {"USE", "hub1.114"}, "hub1.114", "", "", "hub1.114,", ""},
    {"empty middle field kept", "USE,a,,p", "USE", {"USE", "a", "", "p"}, "a", "", "p", "a,,p", ",p"},
    {"fields after the fourth are read by nobody", "CUSTOM EVENT,a,b,c,d", "CUSTOM EVENT",
     {"CUSTOM EVENT", "a", "b", "c", "d"}, "a", "b", "c", "a,b,c,d", "b,c,d"},
    {"value with commas", "CONFIG_WRITE_STRING,/General/X,a,b", "CONFIG_WRITE_STRING",
     {"CONFIG_WRITE_STRING", "/General/X", "a", "b"}, "/General/X", "a", "b", "/General/X,a,b", "a,b"},
    {"empty first field", ",x", "", {"", "x"}, "x", "", "", "x", ""},
    // Only ASCII letters are upper-cased, so the keyword never depends on the process locale.
    {"non-ASCII letters are left alone", "\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}, "", "", "",
     "", ""},
};

// Lets gtest report a failing row by its name instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class ControlRequestSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ControlRequestSplit, TakesTheRequestApart)
{
    const SplitCase& c = GetParam();
    // The text goes in as UTF-8 and every view comes back as UTF-8, so the non-ASCII row compares
    // bytes exactly.
    ControlRequest request(wxString::FromUTF8(c.received));
    std::vector<std::string> fields;
    for (const wxString& field : request.fields())
        fields.push_back(field.utf8_string());
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(request.keyword().utf8_string(), c.keyword);
    EXPECT_EQ(request.a1().utf8_string(), c.a1);
    EXPECT_EQ(request.a2().utf8_string(), c.a2);
    EXPECT_EQ(request.a3().utf8_string(), c.a3);
    EXPECT_EQ(request.afterFirstComma().utf8_string(), c.afterFirstComma);
    EXPECT_EQ(request.afterSecondComma().utf8_string(), c.afterSecondComma);
    // received() must give back the text untouched, with line end and blanks, whatever the split
    // did with it.
    EXPECT_EQ(request.received().utf8_string(), c.received);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlRequestSplit, ::testing::ValuesIn(kSplitCases), NameOfCase());

TEST(ControlRequestText, OnlyTrueAndOneAreTrue)
{
    // Only the exact texts TRUE and 1 are true: there is no trimming or case folding, and a
    // leading zero, yes, or an empty text are all false.
    for (const char* text : {"TRUE", "1"})
        EXPECT_TRUE(ControlRequest::truthOf(text)) << text;
    for (const char* text : {"true", "True", " 1", "1 ", "yes", "", "0", "FALSE", "01"})
        EXPECT_FALSE(ControlRequest::truthOf(text)) << text;
}

// A keyword listed twice would shadow its second row; one with a lower-case letter could
// never match, since requests are upper-cased before the lookup.
TEST(CommandTable, KeywordsAreUniqueUpperCaseAndFound)
{
    std::set<std::string> seen;
    for (const CommandRow* row = CommandTable::begin(); row != CommandTable::end(); ++row) {
        std::string keyword = row->keyword;
        // insert returns false for a keyword already in the set, which is how a duplicate row
        // shows.
        EXPECT_TRUE(seen.insert(keyword).second) << keyword;
        // asciiUpper leaving the keyword unchanged proves it has no lower-case ASCII letter.
        EXPECT_EQ(asciiUpper(keyword).utf8_string(), keyword);
        // The keyword parsed from its own text must come back whole, so it can hold no comma and
        // no outer blanks that the split would cut or trim.
        EXPECT_EQ(ControlRequest(keyword).keyword().utf8_string(), keyword);
        // find must return this very row, so a second row with the same text could not hide behind
        // it.
        EXPECT_EQ(CommandTable::find(keyword), row);
        EXPECT_NE(row->run, nullptr);
    }
    EXPECT_EQ(CommandTable::find("NO SUCH COMMAND"), nullptr);
    EXPECT_EQ(CommandTable::find(""), nullptr);
}

TEST(CommandTable, EveryCommandOfTheLanguageHasARow)
{
    const char* const keywords[] = {
        "USE", "EXIT", "STOP USING", "STOP USING ALL", "STOP USING ALL LOCAL", "DEVICE RENAME", "DEVICE INFO",
        "LIST", "GET CLIENT STATE", "HELP", "IS SERVICE", "SHOW", "AUTOFIND", "CLEAR LOG", "REVERSE", "REVERSE ON",
        "REVERSE OFF", "SSLREVERSE", "SSLREVERSE ON", "SSLREVERSE OFF", "AUTO USE ALL", "AUTO USE HUB",
        "AUTO USE PORT", "AUTO USE DEVICE", "AUTO USE DEVICE PORT", "AUTO USE CLEAR ALL", "MANUAL HUB ADD",
        "MANUAL HUB REMOVE", "MANUAL HUB REMOVE ALL", "MANUAL HUB LIST", "LIST REVERSE", "CUSTOM EVENT",
        "SERVER INFO", "SERVER RENAME", "VERSION", "CONFIG_WRITE_STRING", "CONFIG_WRITE_BOOL", "CONFIG_WRITE_INT",
        "CONFIG_READ_STRING", "CONFIG_READ_LONG", "CONFIG_READ_INT", "CONFIG_READ_BOOL", "EVT",
        "GET_CONNECTION_IP_AS_STRING", "GET_SSL_PEER_INFO_STRING", "DELETE_CONFIG_ON_EXIT",
    };
    for (const char* keyword : keywords)
        EXPECT_NE(CommandTable::find(keyword), nullptr) << keyword;
    // With every listed keyword found and the keywords unique, equal counts mean the table has no
    // row beyond the list.
    EXPECT_EQ(size_t(CommandTable::end() - CommandTable::begin()), std::size(keywords));
}

} // namespace
