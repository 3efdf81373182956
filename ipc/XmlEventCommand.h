#pragma once

#include <wx/string.h>

// The control command "EVT": posts the event that one XML element describes, with the payload
// that the element's attributes give when its name is one of the payload classes the command
// knows, else with no payload. Main thread only (it runs inside the command dispatcher).
//
// Answers "OK" once the event is queued, "ERROR:XML load failed" when the text is not an XML
// document holding an element, and "ERROR: event id not allowed" for the ids that only the
// client itself may post.
wxString postXmlEvent(const wxString& xml);
