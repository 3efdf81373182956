/*
 * Finds a compiled-in resource with a linear scan that stops at the first exact name match.
 */
#include "app/EmbeddedResource.h"

#include <cstring>

wxString GetResource(const wxString& name)
{
    for (unsigned i = 0; i < kEmbeddedResourceCount; ++i) {
        const EmbeddedResource& resource = kEmbeddedResources[i];
        if (name != resource.name)
            continue;
        const char* bytes = reinterpret_cast<const char*>(resource.bytes);
        if (resource.kind == EmbeddedResource::Text)
            return wxString::FromUTF8(bytes, resource.size);
        // ISO-8859-1 maps each byte to exactly one character, so the string holds size characters.
        return wxString(bytes, wxConvISO8859_1, resource.size);
    }
    return wxString();
}
