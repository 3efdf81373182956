#include "app/EventBus.h"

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
    wxLogDebug("Event %d dropped: its payload is not a %s", event.GetId(), expected);
}

void EventBindings::unbindAll()
{
    for (auto& unbind : unbinders)
        unbind();
    unbinders.clear();
}
