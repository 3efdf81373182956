/*
 * Keeps the attach handshake and the endpoint-type cache of one device under stateLock. claim and
 * refuseClaim move the state out of Waiting only once and wake waitClaimed, which markGone also
 * wakes by setting the gone flag. A wait that times out turns Waiting into Refused itself, so a
 * claim that comes later fails. endpointPipeType fills a per-endpoint cache from the descriptors
 * of the current configuration, and setConfiguration empties it.
 */
#include "driver/AttachedDevice.h"

#include "driver/DescriptorWalk.h"

namespace {

int endpointSlot(uint32_t endpoint)
{
    // The endpoint number from the low four bits, plus 16 for an IN address: 0x81 gives slot 17
    // and 0x02 gives slot 2, so the 32 slots cover both directions.
    return static_cast<int>((endpoint & 0x0f) | (endpoint & 0x80 ? 16 : 0));
}

} // namespace

AttachedDevice::AttachedDevice(DeviceKey key, uint8_t devid, std::vector<uint8_t> descriptors, uint64_t token)
    : key(key), devid(devid), token(token), descriptors(std::move(descriptors))
{
    endpointTypes.fill(-1);
}

bool AttachedDevice::claim()
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (claimState != Claim::Waiting)
            return false;
        claimState = Claim::Claimed;
    }
    claimChanged.notify_all();
    return true;
}

void AttachedDevice::refuseClaim()
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (claimState == Claim::Waiting)
            claimState = Claim::Refused;
    }
    claimChanged.notify_all();
}

bool AttachedDevice::waitClaimed(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(stateLock);
    claimChanged.wait_for(lock, bound, [&] { return claimState != Claim::Waiting || gone.load(); });
    // Too late from here on: a receive thread that starts now finds the device refused.
    if (claimState == Claim::Waiting)
        claimState = Claim::Refused;
    return claimState == Claim::Claimed && !gone.load();
}

bool AttachedDevice::markGone()
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        first = !gone.exchange(true);
    }
    claimChanged.notify_all();
    return first;
}

int AttachedDevice::endpointPipeType(uint32_t endpoint)
{
    std::lock_guard<std::mutex> lock(stateLock);
    int8_t& cached = endpointTypes[endpointSlot(endpoint)];
    if (cached < 0)
        cached = static_cast<int8_t>(findEndpointType(descriptors, currentConfiguration, endpoint));
    return cached;
}

void AttachedDevice::setConfiguration(uint32_t value)
{
    std::lock_guard<std::mutex> lock(stateLock);
    currentConfiguration = value;
    // Another configuration has other endpoints.
    endpointTypes.fill(-1);
}
