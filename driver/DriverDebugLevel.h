#pragma once

// The Linux side of a debug run: a marker line in the system log that frames the run, and the
// USB core's usbfs_snoop switch, which makes the kernel log every USB message it passes to a
// user-space driver. The extract of a run (LocalApplication::handleDebugFinished) looks for
// the same marker texts.
//
// Main thread; blocks only for one syslog(3) call and one small file write.

#include <wx/string.h>

class SetDebugLevelPayload;

// Relative to the sysfs root.
inline constexpr const char* kUsbfsSnoopPath = "/module/usbcore/parameters/usbfs_snoop";

// "vevo debug on T, 1" when on, else "vevo debug off T, 0": the start time names the run, the
// number tells its start from its end.
wxString debugMarkerText(bool on, const wxString& startTime);

// Writes the marker (at user.notice), then switches usbfs_snoop. False, with the reason logged,
// when the switch could not be written; the marker is written in any case.
bool setDriverDebugLevel(const SetDebugLevelPayload& level, const wxString& sysfsRoot = "/sys");

// The switch alone: "Y" or "N" into the existing parameter file, never creating one. 0 when
// written, else the errno of the failure.
int writeUsbfsSnoop(bool on, const wxString& sysfsRoot = "/sys");
