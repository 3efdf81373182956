#include "driver/LocalAddressTable.h"

#include <wx/log.h>

#include "driver/DriverPeerLog.h"

uint8_t LocalAddressTable::compress(uint32_t address, uint16_t connectionId)
{
    const DeviceKey pair{address, connectionId};
    const DeviceKey free{};
    std::lock_guard<std::mutex> guard(lock);
    int firstFree = -1;
    // An existing entry is always found before a new one is made, even above a free one.
    for (int local = kFirst; local <= kLast; ++local) {
        if (entries[local] == pair)
            return static_cast<uint8_t>(local);
        if (firstFree < 0 && entries[local] == free)
            firstFree = local;
    }
    if (firstFree < 0) {
        driverPeerLog().log(wxLOG_Error, "Internal error, out of addresses!");
        return 0;
    }
    entries[firstFree] = pair;
    return static_cast<uint8_t>(firstFree);
}

DeviceKey LocalAddressTable::lookup(uint32_t localAddress)
{
    // Only the low byte names the device; 0 to 3 and 255 are never given out.
    const uint32_t local = localAddress & 0xff;
    if (local < kFirst || local > kLast)
        return {};
    std::lock_guard<std::mutex> guard(lock);
    return entries[local];
}

void LocalAddressTable::clearConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> guard(lock);
    for (int local = kFirst; local <= kLast; ++local)
        if (entries[local].connectionId == connectionId)
            entries[local] = DeviceKey{};
}
