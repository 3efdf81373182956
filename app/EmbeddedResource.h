#pragma once

#include <wx/string.h>

// One file of resources/ compiled into the program.
struct EmbeddedResource {
    enum Kind { Text, Picture };
    const char* name;
    const unsigned char* bytes;
    unsigned size;
    Kind kind;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const unsigned kEmbeddedResourceCount;

// The named resource's content: a text resource decoded from UTF-8, a picture one
// character per byte (ISO-8859-1), so the bytes can be taken back unchanged. An
// unknown name gives the empty string.
wxString GetResource(const wxString& name);
