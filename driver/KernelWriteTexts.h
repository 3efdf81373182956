#pragma once

// The lines of a failed write to a kernel socket, per piece of the answer (0 the USB/IP
// header, 1 the IN data, 2 the isochronous packet descriptors): failed when nothing of the
// piece went out, partial when some of it did (short writes are resumed, so a write stops part
// way only on an error: its write limit passing, a shutdown from another thread, or any other
// the kernel gives after taking some bytes). Each text is its own kind for the device's rate
// limiter. Every format takes the error number and its text.

#include <cstdint>

#include "net/Message.h"

struct KernelWriteTexts {
    const char* failed[3];
    const char* partial[3];
};

// The RET_SUBMIT of a control or bulk/interrupt request.
inline constexpr KernelWriteTexts kRetSubmitTexts = {
    {"Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)", "Failed to send retSubmit IN data, error %lu (%s)",
     nullptr},
    {"Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)",
     "Failed to send entire retSubmit IN data, error %lu (%s)", nullptr}};

inline constexpr KernelWriteTexts kClearHaltAckTexts = {
    {"Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)", nullptr, nullptr},
    {"Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)", nullptr, nullptr}};

inline constexpr KernelWriteTexts kIsoAckTexts = {
    {"Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)",
     "Send RET_SUBMIT (ISO_ACK data) to vhci_hcd failed, error %lu (%s)",
     "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)"},
    {"Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)",
     "Partial RET_SUBMIT (ISO_ACK data) sent to vhci_hcd, error %lu (%s)",
     "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)"}};

// The answer the host controller gives a SET_ADDRESS itself.
inline constexpr KernelWriteTexts kSetAddressTexts = {
    {"Sending manual ret_submit for SET_ADDRESS, error %lu (%s)", nullptr, nullptr},
    {"Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)", nullptr, nullptr}};

inline constexpr KernelWriteTexts kUnlinkTexts = {
    {"Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)", nullptr, nullptr},
    {"Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)", nullptr, nullptr}};

// The texts of the RET_SUBMIT that answers a request of reply type replyType (14, 19, 27, 37).
inline const KernelWriteTexts& retSubmitTexts(uint8_t replyType)
{
    return replyType == MSG_CLEAR_HALT_ACK ? kClearHaltAckTexts
                                           : replyType == MSG_ISO_TRANSFER_ACK ? kIsoAckTexts : kRetSubmitTexts;
}
