#pragma once

// One way of finding servers. Every service announces what it finds by posting
// EVT_SERVER_FOUND with a new transport, which the connection manager then owns; other parts
// of the program start, stop and refresh services only through EVT_LOOKUP_CONTROL.
//
// Threads: constructor, handlers, start, stop, refresh and the destructor run on the main
// thread. A worker thread (browse run or listener), where a service has one, reads only
// stopRequested and the settings, and posts through announceTransport. serviceLock serialises
// start, stop and refresh of the worker.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "app/EventBus.h"

class Application;
class Transport;

class LookupService : public wxEvtHandler {
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override;

    // Removes the handlers this service bound; a service that binds more overrides it.
    virtual void unbindEvents();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    // Handler of EVT_LOOKUP_CONTROL: acts when the name is empty or exactly this service's,
    // and always passes the event on.
    void onLookupStateControl(wxThreadEvent& event);
    // Any thread: hands a new transport, and what the service knows of the server's identity,
    // to the connection manager. A worker thread first waits while too many events wait for
    // the main thread (app/EventBus), until stopRequested is set.
    void announceTransport(Transport* transport, const wxString& serverSerial);

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }

protected:
    // Both with serviceLock held. startWorker runs routine on lookupThread with stopRequested
    // cleared and the wake-up drained; false, with failure and the reason logged, when no
    // thread can be made. endWorker asks the worker to end, wakes it and joins it.
    bool startWorker(std::function<void()> routine, const wxString& failure);
    void endWorker();
    // The -p option of the application.
    bool readPreferIpv6() const;

    wxString name;
    Application* application;
    wxString description;
    // 1 while stopped, 0 while started.
    int stopped = 1;
    wxMutex serviceLock;
    std::unique_ptr<std::thread> lookupThread;
    std::atomic<bool> stopRequested{false};
    // An eventfd that endWorker signals, so a worker waiting in poll stops waiting at once.
    int wakeFd = -1;
    EventBindings bindings;
};
