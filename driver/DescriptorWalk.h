#pragma once

// Finding an endpoint's transfer type in the descriptors a bind acknowledgement carries: the
// 18-byte device descriptor, then configuration blocks back to back, each as long as its
// wTotalLength. The area comes from a server, so every step stays inside it and inside its
// own block, and a zero length ends the walk.

#include <cstdint>
#include <vector>

// The pipe type (servers' numbering: 0 isochronous, 1 interrupt, 3 bulk; a control endpoint
// other than 0 counts as interrupt) of the endpoint with address endpoint in the configuration
// whose bConfigurationValue is configuration; -1 when the area does not describe it.
int findEndpointType(const std::vector<uint8_t>& area, uint32_t configuration, uint32_t endpoint);
