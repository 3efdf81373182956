// Settings of one device that live on its server (nickname, ignored) or in its connection's
// record (the port name a driver made for it).

#include <wx/log.h>

#include "app/EventIds.h"
#include "app/LocalApplication.h"
#include "app/payloads/AddressConnIdStringPayload.h"
#include "app/payloads/IgnoreDevicePayload.h"
#include "app/payloads/SetDeviceNicknamePayload.h"

namespace {

// A port name is a device node's name; anything longer is not one, and would only grow every
// client state report.
const size_t kMaxPortNameLength = 255;

} // namespace

void LocalApplication::handleRenameDevice(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!takePayload(event, request))
        return;
    auto records = connections.lock();
    const DeviceEvent* device = records.findDevice(request.address, request.connectionId);
    if (!device)
        return;
    // The nickname is kept by the server only; the client shows what the server reports.
    const bool bySerial = getConfigBool("/General/QualifyNicknameBySerial", false);
    postEvent(EVT_SET_DEVICE_NICKNAME,
              SetDeviceNicknamePayload(device->address, request.connectionId, device->idVendor, device->idProduct,
                                       bySerial ? device->deviceSerial : wxString(), request.string));
}

void LocalApplication::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload request;
    if (takePayload(event, request))
        postEvent(EVT_PERFORM_IGNORE_DEVICE, request);
}

void LocalApplication::handleComPortName(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload port;
    if (!takePayload(event, port))
        return;
    if (port.string.length() > kMaxPortNameLength) {
        wxLogMessage("Port name for device %u of connection %u not stored: %lu characters, at most %lu",
                     port.address, port.connectionId, static_cast<unsigned long>(port.string.length()),
                     static_cast<unsigned long>(kMaxPortNameLength));
        return;
    }
    auto records = connections.lock();
    if (ConnectionState* record = records.find(port.connectionId))
        record->comPortNames[port.address] = port.string;
}
