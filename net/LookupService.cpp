/*
 * Base of the lookup services: it turns control events into start, stop and refresh calls, runs an
 * optional worker thread with a stop flag and an eventfd wake-up, and posts found transports to
 * the main thread. Subclasses start a worker with startWorker and end it with endWorker. The
 * destructor closes the eventfd but does not join a worker, so endWorker has to run before the
 * service is destroyed.
 */
#include "net/LookupService.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <wx/log.h>

#include "app/LocalApplication.h"
#include "app/ThreadStart.h"

#include "app/EventIds.h"
#include "app/payloads/LookupStateChangePayload.h"
#include "app/payloads/LookupStateControlEvent.h"

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : name(name), application(application), description(description)
{
    bindings.bind(EVT_LOOKUP_CONTROL, &LookupService::onLookupStateControl, this);
    // When eventfd fails, wakeFd stays negative, and every use below checks for that before
    // touching it.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LookupService::~LookupService()
{
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool LookupService::startWorker(std::function<void()> routine, const wxString& failure)
{
    uint64_t pending;
    // Each nonblocking read empties the counter, and the loop stops once a read fails. A wake left
    // over from an earlier endWorker would otherwise end the new worker's first wait at once.
    if (wakeFd >= 0)
        while (::read(wakeFd, &pending, sizeof pending) > 0) {
        }
    stopRequested = false;
    auto thread = std::make_unique<std::thread>();
    wxString why;
    // lookupThread is replaced only after a successful start, so a failed start leaves it as it
    // was.
    if (!startThread(*thread, why, std::move(routine))) {
        wxLogError("%s: %s", failure, why);
        return false;
    }
    lookupThread = std::move(thread);
    return true;
}

void LookupService::endWorker()
{
    // The flag is set before the wake-ups, so a woken worker sees it and ends instead of waiting
    // again.
    stopRequested = true;
    wakeEventRoomWaiters();
    if (wakeFd >= 0) {
        uint64_t one = 1;
        (void)::write(wakeFd, &one, sizeof one);
    }
    if (lookupThread && lookupThread->joinable())
        lookupThread->join();
    lookupThread.reset();
}

bool LookupService::readPreferIpv6() const
{
    auto* local = dynamic_cast<LocalApplication*>(application);
    return local ? local->preferIpv6 : false;
}

void LookupService::unbindEvents()
{
    bindings.unbindAll();
}

void LookupService::onLookupStateControl(wxThreadEvent& event)
{
    // Skipped first so that every other service also gets the same control event, even when this
    // one returns early.
    event.Skip();
    LookupStateControlEvent control;
    if (!takePayload(event, control))
        return;
    if (!control.serviceName.empty() && control.serviceName != name)
        return;
    // Action 0 starts, 1 stops and 2 refreshes. Any other value is ignored.
    switch (control.action) {
    case 0:
        start();
        break;
    case 1:
        stop();
        break;
    case 2:
        refresh();
        break;
    default:
        break;
    }
}

void LookupService::announceTransport(Transport* transport, const wxString& serverSerial)
{
    // Peers decide how fast announcements come (answers on the link, connections to a
    // listener): a worker waits while the main thread has too many events to handle.
    if (!wxThread::IsMain())
        waitForEventRoom(stopRequested);
    postEvent(EVT_SERVER_FOUND, LookupStateChangePayload(transport, this, serverSerial));
}
