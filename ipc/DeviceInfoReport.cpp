// DEVICE INFO: one device, its ids and names and who uses it.

#include "app/LocalApplication.h"
#include "ipc/ClientSnapshot.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "ipc/ReportText.h"
#include "ipc/Reports.h"

// Writes the DEVICE INFO answer from the first device of the snapshot, so the snapshot must hold
// at least one; the SERIAL and NICKNAME lines appear only when their texts are non-empty.
wxString formatDeviceInfo(const ServerSnapshot& server)
{
    const DeviceEvent& device = server.devices.front().device;
    wxString text;
    text << "ADDRESS: " << server.printedAddress(device.address) << '\n'
         << "VENDOR: " << reportText(device.vendor) << '\n'
         << wxString::Format("VENDOR ID: 0x%04x\n", unsigned(device.idVendor))
         << "PRODUCT: " << reportText(device.product) << '\n'
         << wxString::Format("PRODUCT ID: 0x%04x\n", unsigned(device.idProduct));
    if (!device.deviceSerial.empty())
        text << "SERIAL: " << reportText(device.deviceSerial) << '\n';
    if (!device.nickname.empty())
        text << "NICKNAME: " << reportText(device.nickname) << '\n';
    text << "IN USE BY: ";
    // Every user kind but otherClient returns here; only a device another client holds falls
    // through to print that client's id, address and, when known, host name.
    switch (deviceUserOf(device)) {
    case DeviceUser::nobody:
        return text << "NO ONE\n";
    case DeviceUser::thisClient:
        return text << "YOU\n";
    case DeviceUser::hidden:
        // Without a line end: scripts written for this answer expect it so.
        return text << "SOMEONE";
    case DeviceUser::otherClient:
        break;
    }
    text << reportText(device.clientId) << " AT " << boundClientAddress(device);
    if (!device.boundClientHostname.empty())
        text << " (" << reportText(device.boundClientHostname) << ')';
    return text << '\n';
}

wxString IPCServer::answerDeviceInfo(const ControlRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(request.a1(), address, connectionId))
        return "ERROR: invalid address";
    ServerSnapshot server;
    // The snapshot is taken only once the address has parsed; a failed snapshot yields an empty
    // answer rather than an error text.
    if (!takeDeviceSnapshot(*application, connectionId, address, server))
        return wxString();
    return formatDeviceInfo(server);
}
