/*
 * Skips the device descriptor, then steps from block to block by each block's wTotalLength. Inside
 * the block whose bConfigurationValue matches, it steps from descriptor to descriptor by each
 * one's first byte until it finds the endpoint descriptor with the wanted address; that
 * descriptor's attribute bits give the pipe type.
 */
#include "driver/DescriptorWalk.h"

#include <algorithm>

#include "driver/TransferMessages.h"

namespace {

constexpr uint8_t kDescriptorEndpoint = 5;
constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigurationDescriptorSize = 9;
constexpr size_t kEndpointAttributesOffset = 3;

int pipeTypeOf(uint8_t attributes)
{
    // Bit values: 1 gives isochronous and 2 gives bulk; 3 (interrupt) and 0 (control) both land on
    // interrupt.
    switch (attributes & 3) {
    case 1:
        return static_cast<int>(kPipeIsochronous);
    case 2:
        return static_cast<int>(kPipeBulk);
    default:
        return static_cast<int>(kPipeInterrupt);
    }
}

size_t le16(const uint8_t* p)
{
    return static_cast<size_t>(p[0] | p[1] << 8);
}

} // namespace

int findEndpointType(const std::vector<uint8_t>& area, uint32_t configuration, uint32_t endpoint)
{
    size_t block = kDeviceDescriptorSize;
    while (block + kConfigurationDescriptorSize <= area.size()) {
        const size_t total = le16(&area[block + 2]);
        if (total == 0)
            return -1;
        // Clipped to the area: with 50 bytes, a block at 18 that claims 60 ends at 50, so no read
        // passes the end.
        const size_t blockEnd = std::min(area.size(), block + total);
        if (area[block + 5] == configuration) {
            // Requiring at + 3 < blockEnd keeps the length, type, address and attribute bytes
            // inside the block.
            for (size_t at = block + kConfigurationDescriptorSize; at + kEndpointAttributesOffset < blockEnd;) {
                const size_t length = area[at];
                if (length == 0)
                    return -1;
                // An endpoint descriptor that is too short, or that runs past its block, is not
                // taken.
                if (area[at + 1] == kDescriptorEndpoint && area[at + 2] == endpoint &&
                    length > kEndpointAttributesOffset && at + length <= blockEnd)
                    return pipeTypeOf(area[at + kEndpointAttributesOffset]);
                at += length;
            }
            return -1;
        }
        block += total;
    }
    return -1;
}
