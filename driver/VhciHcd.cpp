/*
 * Reads and writes the vhci_hcd sysfs files under root. Port searches and port lookups read status
 * files through readStatus and split them into rows with statusRows. They pick columns by the
 * modern flag, since the two table layouts put the port number in column 0 or 1. attach and detach
 * each write one line through writeFile, which logs and fails on any open, write or close error.
 * kernelSpeed turns a bind acknowledgement's speed byte into the value that the attach line
 * carries and that getFreePort uses to choose a hub.
 */
#include "driver/VhciHcd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include <wx/log.h>

#include "app/UniqueFd.h"
#include "driver/DriverPeerLog.h"

namespace {

// A status file of a controller with many ports is still small; read it whole, within reason.
constexpr size_t kMaxStatusBytes = 64 * 1024;
// State column values as compared below: a free port, and the state portHolder requires before it
// trusts the devid column.
constexpr int kPortFree = 4;
constexpr int kPortUsed = 6;
// The kernel speed value kernelSpeed gives for SuperSpeed; freePortNew looks for it on the "ss"
// hub and for every other speed on "hs".
constexpr uint32_t kSpeedSuper = 5;

bool parseNumber(const std::string& text, long& value)
{
    // At most nine digits, so std::stol cannot overflow: "999999999" passes, while "1234567890",
    // "-1" and an empty column are refused.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    value = std::stol(text);
    return true;
}

// The rows of a status file below its heading, each cut into its blank-separated columns.
std::vector<std::vector<std::string>> statusRows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    // The first line is the heading and is dropped; a blank line still yields an empty row, so
    // callers check the column count.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        std::vector<std::string> row;
        for (std::string column; columns >> column;)
            row.push_back(column);
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

uint32_t VhciHcd::kernelSpeed(uint8_t speedByte) const
{
    // Example: byte 2 gives 3; byte 3 gives 5 on a 4.13 or later kernel and 0 before it; any byte
    // above 3 gives 5.
    switch (speedByte) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    case 3:
        return modern ? kSpeedSuper : 0;
    default:
        return kSpeedSuper;
    }
}

std::string VhciHcd::controllerPath() const
{
    return root + (modern ? "/devices/platform/vhci_hcd.0" : "/devices/platform/vhci_hcd");
}

bool VhciHcd::readStatus(const std::string& path, std::string& text, int& error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = errno;
        return false;
    }
    text.clear();
    char buffer[4096];
    // Reading stops once the limit is reached, so a file may be cut after the read that crosses
    // kMaxStatusBytes; reads interrupted by a signal are retried.
    while (text.size() < kMaxStatusBytes) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            // A failure after some text was read still returns that text, with error set; a
            // failure before any text is a false result.
            return !text.empty();
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    error = 0;
    return true;
}

int VhciHcd::getFreePort(uint32_t speed, const std::vector<int>& skip)
{
    return modern ? freePortNew(speed, skip) : freePortOld(skip);
}

int VhciHcd::freePortOld(const std::vector<int>& skip)
{
    std::string text;
    int error = 0;
    if (!readStatus(controllerPath() + "/status", text, error)) {
        driverPeerLog().log(wxLOG_Error, "Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                            static_cast<unsigned long>(error));
        return -1;
    }
    // A readable but empty file leaves error at 0, so the message then names 0.
    if (text.empty()) {
        driverPeerLog().log(wxLOG_Error, "Error %lu reading free virtual port", static_cast<unsigned long>(error));
        return -1;
    }
    // Old layout: port in column 0, state in column 1; the first free port not in skip wins, in
    // table order.
    for (const std::vector<std::string>& row : statusRows(text)) {
        long portNumber = 0, stateNumber = 0;
        if (row.size() >= 2 && parseNumber(row[0], portNumber) && parseNumber(row[1], stateNumber) &&
            stateNumber == kPortFree && std::find(skip.begin(), skip.end(), portNumber) == skip.end())
            return static_cast<int>(portNumber);
    }
    return -1;
}

int VhciHcd::freePortNew(uint32_t speed, const std::vector<int>& skip)
{
    const char* hub = speed == kSpeedSuper ? "ss" : "hs";
    // Walks status, status.1, status.2 and so on until a free port turns up or a file cannot be
    // read; ENOENT means every file was searched.
    for (int file = 0;; ++file) {
        const std::string path = statusPath(file);
        std::string text;
        int error = 0;
        if (!readStatus(path, text, error)) {
            if (error == ENOENT)
                driverPeerLog().log(wxLOG_Error,
                                    "There are no more free vhci_hcd ports, this device cant be attached!");
            else
                driverPeerLog().log(wxLOG_Message, "Error %lu reading vhci_hcd status",
                                    static_cast<unsigned long>(error));
            return -1;
        }
        if (text.empty()) {
            driverPeerLog().log(wxLOG_Error, "Error %lu determining free virtual port",
                                static_cast<unsigned long>(error));
            return -1;
        }
        for (const std::vector<std::string>& row : statusRows(text)) {
            if (row.size() < 3)
                continue;
            long portNumber = 0, stateNumber = 0;
            // A row whose port column is not a number ends this file's table and moves the search
            // to the next file.
            if (!parseNumber(row[1], portNumber))
                break;
            // Modern layout: hub in column 0, port in 1, state in 2; only free ports of the hub
            // that matches speed count.
            if (!parseNumber(row[2], stateNumber) || stateNumber != kPortFree || row[0] != hub)
                continue;
            if (std::find(skip.begin(), skip.end(), portNumber) == skip.end())
                return static_cast<int>(portNumber);
        }
    }
}

std::string VhciHcd::statusPath(int file) const
{
    return controllerPath() + (file == 0 ? "/status" : "/status." + std::to_string(file));
}

VhciHcd::PortHolder VhciHcd::portHolder(int port, uint32_t devid)
{
    // Columns: modern "hub port sta spd dev sockfd local_busid", old "port sta spd dev socket
    // local_busid"; dev is the attach write's devid in hexadecimal.
    const size_t portColumn = modern ? 1 : 0;
    const size_t devidColumn = portColumn + 3;
    // Modern kernels scan each status file until one cannot be read; old ones read only the single
    // file. The first row for port decides the answer.
    for (int file = 0; modern || file == 0; ++file) {
        std::string text;
        int error = 0;
        if (!readStatus(statusPath(file), text, error))
            return PortHolder::kOther;
        for (const std::vector<std::string>& row : statusRows(text)) {
            long number = 0, state = 0;
            if (row.size() <= portColumn + 1 || !parseNumber(row[portColumn], number) || number != port)
                continue;
            if (!parseNumber(row[portColumn + 1], state))
                return PortHolder::kOther;
            if (state == kPortFree)
                return PortHolder::kFree;
            const std::string& named = row.size() > devidColumn ? row[devidColumn] : std::string();
            // At most eight hex digits, so std::stoul stays within 32 bits before the devid
            // comparison; a missing column is not hex and gives kOther.
            const bool hex = !named.empty() && named.size() <= 8 &&
                             std::all_of(named.begin(), named.end(), [](unsigned char c) { return std::isxdigit(c); });
            return state == kPortUsed && hex && std::stoul(named, nullptr, 16) == devid ? PortHolder::kDevice
                                                                                       : PortHolder::kOther;
        }
    }
    return PortHolder::kOther;
}

bool VhciHcd::writeFile(const std::string& path, const std::string& text, const char* openError,
                        const char* writeError)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        driverPeerLog().log(wxLOG_Error, openError, static_cast<unsigned long>(errno));
        return false;
    }
    // The descriptor is released and closed by hand at the end, so the close result can be checked
    // and UniqueFd does not close it again.
    ssize_t written;
    do {
        // Only an interrupted write is retried; a short write counts as failure and is logged with
        // error 0.
        written = ::write(fd.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) {
        driverPeerLog().log(wxLOG_Error, writeError, static_cast<unsigned long>(written < 0 ? errno : 0));
        return false;
    }
    // sysfs reports a refused value at write time; a failing close still means trouble.
    if (::close(fd.release()) != 0) {
        driverPeerLog().log(wxLOG_Error, writeError, static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

bool VhciHcd::attach(int port, int socket, uint32_t devid, uint32_t speed)
{
    char line[64];
    // The whole port number, as the detach writes it: controllers beyond the first number
    // their ports from 30 on, and with 256 ports or more the low byte names another port.
    std::snprintf(line, sizeof line, "%d %d %u %u", port, socket, devid, speed);
    return writeFile(controllerPath() + "/attach", line,
                     "Open error %lu while attaching device to the virtual host controller",
                     "Write error %lu while attaching device to the virtual host controller");
}

bool VhciHcd::detach(int port)
{
    // The port number in decimal, the same form attach writes.
    const std::string line = std::to_string(port);
    return writeFile(controllerPath() + "/detach", line, "Open error %lu when detaching device from virtual host controller",
                     "Write error %lu when detaching device from virtual host controller");
}
