#pragma once

// The small readers of text from outside (control requests, stored settings, payload XML)
// that the control interface, the application and the lookup services share: numbers read
// the way the C library's conversions read them, blanks and letter case that never depend on
// the process locale, a host text cut at its last colon and the Farreach address form.
// Pure; any thread.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

// Blank, tab, line feed, vertical tab, form feed and carriage return: the C locale's blanks.
bool isBlank(wxUniChar c);
// Without blanks at either end.
wxString trimBlanks(const wxString& text);
// Upper-cases ASCII letters only.
wxString asciiUpper(const wxString& text);

// A decimal number at the start of a text, read as the C library's conversions read one:
// blanks, an optional sign, then digits up to the first other character. Each reader below
// keeps what its callers need of it.
struct LeadingNumber {
    // Far beyond every range a reader accepts, and far from overflowing.
    static constexpr uint64_t kCap = uint64_t(1) << 40;

    bool negative = false;
    // How many digits were read; 0 when the text does not start with a number.
    size_t digits = 0;
    // The magnitude, held at kCap once it is larger.
    uint64_t magnitude = 0;
    // The magnitude modulo 2^64, for readers that keep the low-order bits of any number.
    uint64_t lowBits = 0;

    static LeadingNumber of(const wxString& text);
    // Zero-terminated bytes.
    static LeadingNumber of(const char* text);
};

// The signed value; false without a digit. Magnitudes beyond 2^40 read as 2^40, so every range
// test of a caller stays meaningful.
bool leadingNumber(const wxString& text, long long& value);
// The signed conversion as an int: false without a digit or beyond the int range, and value
// is then unchanged.
bool leadingInt(const wxString& text, int& value);
// The C library's atoi on a text converted to the C locale first: 0 without a digit or for a
// text with characters outside ASCII (which that conversion cannot represent). Saturates at
// the int range.
int atoiNumber(const wxString& text);

// Cuts a host text at its last colon into what stands before and after it. Without a colon
// the result is false, host is empty and port is the whole text.
bool splitAtLastColon(const wxString& text, wxString& host, wxString& port);

// 21 to 29 characters, no ":" and no ".", exactly one "-". Not trimmed.
bool isFarreachAddress(const wxString& text);
