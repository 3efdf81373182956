#include "app/EventBus.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

void queueOnApplication(wxThreadEvent* event)
{
    wxEvtHandler* app = wxTheApp;
    if (!app) {
        delete event;
        return;
    }
    wxQueueEvent(app, event);
}

void postEvent(int id)
{
    queueOnApplication(new wxThreadEvent(wxEVT_THREAD, id));
}

void postStringEvent(int id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text);
    queueOnApplication(event);
}

void postExtraLongEvent(int id, long value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetExtraLong(value);
    queueOnApplication(event);
}

void detail::logForeignPayload(const wxThreadEvent& event, const char* expected)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(expected, nullptr, nullptr, &status),
                                                         &std::free);
    wxLogDebug("Event %d dropped: its payload is not a %s", event.GetId(), readable ? readable.get() : expected);
}

void EventBindings::unbindAll()
{
    for (auto& unbind : unbinders)
        unbind();
    unbinders.clear();
}
