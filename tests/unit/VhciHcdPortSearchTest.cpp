// The free-port search reads the kernel's status files: the single table of kernels before
// 4.13, and the per-hub tables (status, status.1, ...) of later ones.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempFiles.h"
#include "driver/VhciHcd.h"

namespace {

class VhciPortSearch : public ::testing::Test {
protected:
    void write(const std::string& controller, const std::string& file, const std::string& text)
    {
        std::filesystem::create_directories(root + "/devices/platform/" + controller);
        writeFile(root + "/devices/platform/" + controller + "/" + file, text);
    }

    TempDir sysfs;
    const std::string root = sysfs.path.string();
};

TEST_F(VhciPortSearch, OldKernelsTakeTheFirstFreeRowNotSkippedAndPassOverRowsTheyCannotRead)
{
    struct Case {
        const char* status;
        std::vector<int> skip;
        int port;
    } cases[] = {
        {"prt sta spd bus dev socket local_busid\n000 004 000 000 000000 0 0-0\n", {}, 0},
        {"prt sta spd\n000 006 003\n001 004 000\n", {}, 1},
        {"prt sta spd\n\n7\nx 004\n002 004\n", {}, 2},          // empty, short and unreadable rows
        {"prt sta spd\n000 006\n001 006\n", {}, -1},              // none free
        {"000 004 000\n", {}, -1},                                // the first line is the heading
        {"prt sta\n0000000000 004\n003 004\n", {}, 3},            // a port number too long to read
        {"prt sta spd\n000 004 000\n001 004 000\n", {0}, 1},      // a port the kernel refused
        {"prt sta spd\n000 004 000\n001 006 000\n", {0}, -1},
    };
    for (const Case& c : cases) {
        write("vhci_hcd", "status", c.status);
        VhciHcd vhci(root);
        vhci.setKernelVersion(4, 12);
        EXPECT_EQ(vhci.getFreePort(2, c.skip), c.port) << c.status;
    }
}

TEST_F(VhciPortSearch, NewKernelsMatchTheHubToTheSpeedSkipPortsAndGoOnInTheNextFile)
{
    const std::string heading = "hub port sta spd dev      sockfd local_busid\n";
    write("vhci_hcd.0", "status",
          heading + "hs  0000 006 002 00010002 000003 1-1\n" + "hs  0001 004 000 00000000 000000 0-0\n" +
              "ss  0002 004 000 00000000 000000 0-0\n" + "hs\n" + "hs  0003 004 000 00000000 000000 0-0\n");
    // A row whose port cannot be read ends this file; the search goes on in the next.
    write("vhci_hcd.0", "status.1",
          heading + "ss  0004 006 005 00020001 000004 2-1\n" + "ss  xx04 004 000 00000000 000000 0-0\n" +
              "ss  0005 004 000 00000000 000000 0-0\n");
    write("vhci_hcd.0", "status.2", heading + "ss  0006 004 000 00000000 000000 0-0\n");

    struct Case {
        uint32_t speed;
        std::vector<int> skip;
        int port;
    } cases[] = {
        {3, {}, 1}, {3, {1}, 3}, {3, {1, 3}, -1}, {5, {}, 2}, {5, {2}, 6}, {5, {2, 6}, -1},
    };
    VhciHcd vhci(root);
    vhci.setKernelVersion(6, 1);
    for (const Case& c : cases)
        EXPECT_EQ(vhci.getFreePort(c.speed, c.skip), c.port) << c.speed << " skipping " << c.skip.size();
}

} // namespace
