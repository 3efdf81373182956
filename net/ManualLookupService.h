#pragma once

// The servers listed by hand in "/Settings/ManualHubs": comma-separated entries of a host, a
// colon and a port, stored in lower case. Every scan announces the entries that have no
// connection yet; the connection manager drops any other server it already has. A host is compared the same way
// everywhere (stored, scanned, announced, removed): trimmed, without IPv6 brackets, in lower
// case, so "Server1" and "server1" are one entry and one server.
//
// Threads: everything runs on the main thread except the first-scan delay, whose thread only
// waits and posts EVT_RESCAN_MANUAL_HUBS; the destructor wakes and joins it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/LookupService.h"

class ManualLookupService : public LookupService {
public:
    static constexpr int kDefaultPort = 17602;
    static constexpr size_t kMaxHostLength = 255;

    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // EVT_ADD_MANUAL_HUB, EVT_RESCAN_MANUAL_HUBS, EVT_REMOVE_MANUAL_HUB.
    void addManualHub(wxThreadEvent& event);
    void handleRescan(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);

    void addManualHub(const wxString& host, int port);
    void removeManualHub(const wxString& host, int port);
    void rescanManualHubs();
    // Main thread. Tells a rescan which servers already have a connection (by host and port,
    // letter case aside), so that it announces only the others; without it every entry is
    // announced.
    using ConnectedCheck = std::function<bool(const wxString& host, int port)>;
    void setConnectedCheck(ConnectedCheck check) { connectedTo = std::move(check); }

    // The one form of a host used for storing, comparing and connecting.
    static wxString normalizeHost(const wxString& host);
    // "host:port" as the list stores it.
    static wxString entryText(const wxString& host, int port);
    // True when one of the comma-separated decimal numbers of list equals number.
    static bool listContainsNumber(long number, const wxString& list);
    // True when host and port make an entry this service can store and connect to: a host of
    // at most kMaxHostLength characters without a comma, and a port from 1 to 65535.
    static bool isStorable(const wxString& host, int port);

private:
    void delayedRescanThreadRoutine();
    void announce(const wxString& host, int port, const wxString& serial);

    ConnectedCheck connectedTo;
    std::thread delayedRescanThread;
    std::mutex delayLock;
    std::condition_variable delayCondition;
    bool delayCancelled = false;
};
