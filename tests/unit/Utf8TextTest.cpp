/*
 * Checks that isValidUtf8 and fromUtf8Strict agree on a table of byte strings: each verdict must
 * match the case's flag, strict conversion must return an empty string exactly for the rejected
 * ones, and every accepted one must re-encode to its own bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/Utf8Text.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

const Utf8Case kCases[] = {
    {"ascii", "VERSION", true},
    {"two-byte", "Z\xc3\xbcrich", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"last code point", "\xf4\x8f\xbf\xbf", true},
    {"embedded zero byte counts as text", std::string("a\0b", 3), true},
    {"surrogate", "\xed\xa0\x80", false},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
    {"overlong zero", "\xc0\x80", false},
    {"overlong slash", "\xe0\x80\xaf", false},
    {"stray continuation", "\x80", false},
    {"truncated at the end", "ab\xe2\x82", false},
    {"latin-1 byte", "caf\xe9", false},
};

TEST(Utf8Text, AcceptsOnlyWellFormedUtf8)
{
    for (const auto& c : kCases) {
        EXPECT_EQ(isValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.name;
        wxString text = fromUtf8Strict(c.bytes.data(), c.bytes.size());
        // Emptiness can mark rejection here only because no case, valid or not, has empty bytes.
        EXPECT_EQ(text.empty(), !c.valid) << c.name;
        if (c.valid) {
            wxScopedCharBuffer again = text.utf8_str();
            EXPECT_EQ(std::string(again.data(), again.length()), c.bytes) << c.name;
        }
    }
}

} // namespace
