/*
 * Browses the link for servers by multicast DNS. The constructor reads the lookup timeout and
 * starts a run when auto-find is on. Start, stop and refresh use the stopped value under
 * serviceLock (1 stopped, 0 running) to begin or end the browse thread. A run sends one query,
 * waits kCycleMs per cycle, and turns every answer with a host and a port into a TCPTransport
 * announcement. It ends after lookupTimeout idle cycles or on stopRequested.
 */
#include "net/LiteLookupService.h"

#include "app/Utf8Text.h"

#include <string>
#include <system_error>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/Translation.h"
#include "net/MdnsAnswer.h"
#include "net/MdnsAnswerParser.h"
#include "net/MdnsQuery.h"
#include "net/MdnsSocketSet.h"
#include "net/TCPTransport.h"

// Shared by every service. The first run that ends after opening its sockets clears it through
// exchange, so only that run posts the empty status text.
std::atomic<bool> LiteLookupService::searchStatusPending{true};

namespace {

bool readAutoFindDefault(Application* application)
{
    // An application that is not a LocalApplication defaults to auto-find off.
    auto* local = dynamic_cast<LocalApplication*>(application);
    return local ? local->autoFindDefault : false;
}

wxString serialText(const char* serial)
{
    wxString text = fromUtf8Strict(serial);
    // A serial that is not UTF-8 (or was cut inside a character) is still shown, byte for byte.
    if (text.empty() && serial[0] != '\0')
        text = wxString(serial, wxConvISO8859_1);
    return text;
}

} // namespace

LiteLookupService::LiteLookupService(Application* application, const wxString& name, const wxString& description,
                                     const wxString& serviceType)
    : LookupService(application, name, description), serviceType(serviceType)
{
    // The setting is cut to 8 bits: 260 gives 4, and 256 gives 0. At 0, the do-while still runs
    // one cycle.
    lookupTimeout = static_cast<uint8_t>(application->getConfigLong("/General/BonjourLookupTimeout", 4) & 0xFF);
    if (application->getConfigBool("/General/AutoFind", readAutoFindDefault(application)))
        start();
}

LiteLookupService::~LiteLookupService()
{
    {
        wxMutexLocker lock(serviceLock);
        endWorker();
    }
}

void LiteLookupService::unbindEvents()
{
    LookupService::unbindEvents();
}

void LiteLookupService::start()
{
    wxMutexLocker lock(serviceLock);
    // Only a stopped service starts, so a second start does nothing.
    if (stopped != 1)
        return;
    startLookupThread();
    stopped = 0;
    wxLogMessage("Auto-find (%s) on", name);
}

void LiteLookupService::stop()
{
    wxMutexLocker lock(serviceLock);
    if (stopped != 0)
        return;
    endWorker();
    wxLogMessage("Auto-find (%s) stopped", name);
    stopped = 1;
}

void LiteLookupService::refresh()
{
    // Returns early when auto-find is off in the configuration.
    if (!application->getConfigBool("/General/AutoFind", readAutoFindDefault(application)))
        return;
    wxMutexLocker lock(serviceLock);
    if (stopped != 0)
        return;
    // Ending and restarting the run sends a fresh query.
    endWorker();
    startLookupThread();
}

void LiteLookupService::startLookupThread()
{
    startWorker([this] { lookupThreadRoutine(); },
                wxString::Format("Auto-find (%s): cannot start the browse thread", name));
}

void LiteLookupService::lookupThreadRoutine()
{
    if (searchStatusPending)
        postStringEvent(EVT_SEARCH_STATUS_TEXT, translateKey("PLEASE_WAIT_SEARCHING_HUBS"));
    const std::string type(serviceType.utf8_str());
    std::vector<uint8_t> query;
    if (!MdnsQuery::build(type, query)) {
        wxLogError("Auto-find (%s): \"%s\" is not a service type that can be asked for", name, serviceType);
        return;
    }
    {
        MdnsSocketSet sockets;
        // Without sockets the run ends before clearing searchStatusPending, so a later run still
        // shows the searching text.
        if (!sockets.open() || sockets.size() == 0)
            return;
        std::vector<uint8_t> buffer(kReceiveBufferSize);
        MdnsAnswerParser parser(type);
        const bool preferIpv6 = readPreferIpv6();
        sockets.sendQuery(query);
        // Counts every cycle with nothing readable over the whole run, not consecutive ones. With
        // a timeout of 4, the run ends at its fourth empty cycle, however many answered cycles
        // came between.
        unsigned idleCycles = 0;
        unsigned malformed = 0;
        std::vector<size_t> readable;
        do {
            // wakeFd lets stop and refresh cut this wait short.
            sockets.wait(kCycleMs, wakeFd, readable);
            if (readable.empty())
                ++idleCycles;
            for (size_t index : readable) {
                char interfaceName[IF_NAMESIZE];
                ssize_t received = sockets.receive(index, buffer.data(), buffer.size(), interfaceName);
                if (received <= 0)
                    continue;
                for (const MdnsAnswer& answer : parser.parse(buffer.data(), size_t(received), interfaceName))
                    announce(answer, preferIpv6);
                // Anyone on the link can send these; one line per run is enough to notice.
                if (!parser.lastError().empty() && malformed++ == 0)
                    peerLog.log(wxLOG_Debug, "Auto-find (%s): answer from %s cut short: %s", name,
                                wxString(interfaceName), parser.lastError());
            }
        } while (idleCycles < lookupTimeout && !stopRequested);
    }
    // Reached only by a run that opened its sockets.
    if (searchStatusPending.exchange(false))
        postStringEvent(EVT_SEARCH_STATUS_TEXT, wxString());
}

void LiteLookupService::announce(const MdnsAnswer& answer, bool preferIpv6)
{
    const char* host = answer.host(preferIpv6);
    // Answers lacking an address or a port are skipped.
    if (host[0] == '\0' || answer.port == 0)
        return;
    const bool tls = name.Contains("SSL");
    announceTransport(new TCPTransport(-1, application, wxString::FromAscii(host), answer.port, tls),
                      serialText(answer.serverSerial));
}
