// Debug mode: the marker texts and the usbfs_snoop switch of a debug run, the extract of a
// run from the system log file, the refusals of the toggle, and the debug command texts.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusRecorder.h"
#include "DeviceUseFixture.h"
#include "TempFiles.h"
#include "TestSupport.h"
#include "app/EventIds.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/StringPayload.h"
#include "app/use/DebugLogExtract.h"
#include "driver/DriverDebugLevel.h"

namespace {

namespace fs = std::filesystem;

// A sysfs root with the USB core's parameter in it, as a kernel with usbcore has it.
struct FakeSysfs {
    TempDir dir;
    // The parameter's path under the temporary root; writeUsbfsSnoop reaches it through root().
    std::string snoop = dir.file("module/usbcore/parameters/usbfs_snoop");
    FakeSysfs()
    {
        fs::create_directories(fs::path(snoop).parent_path());
        // Starts at N, so the first write of Y is visible as a change.
        writeFile(snoop, "N\n");
    }
    wxString root() const { return dir.path.string(); }
};

TEST(DriverDebugLevel, MarkersNameTheRunAndTellItsStartFromItsEnd)
{
    // The start time is kept exactly, inner blanks included. It is followed by 1 for the start
    // marker and 0 for the end marker, the same texts the extract cases below look for in the log.
    EXPECT_EQ(debugMarkerText(true, "1700000000123456"), "vevo debug on 1700000000123456, 1");
    EXPECT_EQ(debugMarkerText(false, "1700000000123456"), "vevo debug off 1700000000123456, 0");
    EXPECT_EQ(debugMarkerText(true, "a b  c"), "vevo debug on a b  c, 1");
}

TEST(DriverDebugLevel, TheSwitchIsWrittenDirectly)
{
    FakeSysfs sysfs;
    // 0 means the write succeeded; failures come back as errno values, as the next test shows.
    EXPECT_EQ(writeUsbfsSnoop(true, sysfs.root()), 0);
    EXPECT_EQ(readFile(sysfs.snoop), "Y\n");
    EXPECT_EQ(writeUsbfsSnoop(false, sysfs.root()), 0);
    EXPECT_EQ(readFile(sysfs.snoop), "N\n");
}

TEST(DriverDebugLevel, AMissingParameterOrALinkIsAFailureAndNothingIsCreated)
{
    TempDir empty;
    EXPECT_EQ(writeUsbfsSnoop(true, empty.path.string()), ENOENT);
    // No directory is made on the way, so a missing parameter leaves the root as empty as it was.
    EXPECT_FALSE(fs::exists(empty.file("module")));

    FakeSysfs sysfs;
    const std::string victim = sysfs.dir.file("victim");
    writeFile(victim, "keep");
    fs::remove(sysfs.snoop);
    // The parameter is replaced by a link to another file. The write must refuse with ELOOP rather
    // than follow the link, so the target keeps its text.
    fs::create_symlink(victim, sysfs.snoop);
    EXPECT_EQ(writeUsbfsSnoop(true, sysfs.root()), ELOOP);
    EXPECT_EQ(readFile(victim), "keep");
}

// The run below is named T; another run U surrounds it in the log.
const char* const kLogWithRuns =
    "Jan 1 00:00:01 host kernel: before\n"
    "Jan 1 00:00:02 host root: vevo debug on U, 1\n"
    "Jan 1 00:00:03 host root: vevo debug off U, 0\n"
    "Jan 1 00:00:04 host root: vevo debug on T, 1\n"
    "Jan 1 00:00:05 host kernel: usb 1-1: usbfs: USBDEVFS_CONTROL\n"
    "Jan 1 00:00:06 host kernel: data: 0a 0b\n"
    "Jan 1 00:00:07 host root: vevo debug off T, 0\n"
    "Jan 1 00:00:08 host kernel: after\n";

struct ExtractCase {
    const char* name;
    // With a null log, no syslog file is written, so the read fails; in failure, SYSLOG stands for
    // the log's path and is replaced in the test body.
    const char* log;  // null: no system log file
    const char* startTime;
    bool ok;
    const char* extract;
    const char* failure;
};

// An extract runs from the line with this run's start marker through the line with its matching
// end marker. Without an end marker it runs to the end of the file, byte for byte, even with no
// final line end. A bare "T, 1" without the prefix is no marker.
const ExtractCase kExtractCases[] = {
    {"the run from marker to marker", kLogWithRuns, "T", true,
     "Jan 1 00:00:04 host root: vevo debug on T, 1\n"
     "Jan 1 00:00:05 host kernel: usb 1-1: usbfs: USBDEVFS_CONTROL\n"
     "Jan 1 00:00:06 host kernel: data: 0a 0b\n"
     "Jan 1 00:00:07 host root: vevo debug off T, 0\n",
     ""},
    {"another run's markers do not count", kLogWithRuns, "U", true,
     "Jan 1 00:00:02 host root: vevo debug on U, 1\n"
     "Jan 1 00:00:03 host root: vevo debug off U, 0\n",
     ""},
    {"without the end marker to the end of the file", "x\nvevo debug on T, 1\ny\nlast without line end", "T", true,
     "vevo debug on T, 1\ny\nlast without line end", ""},
    {"a start time alone is no marker", "T, 1\nT, 0\n", "T", false, "",
     "the start of the debug run is not in SYSLOG"},
    {"no start marker", "vevo debug off T, 0\n", "T", false, "", "the start of the debug run is not in SYSLOG"},
    {"an empty log", "", "T", false, "", "the start of the debug run is not in SYSLOG"},
    {"no system log file", nullptr, "T", false, "", "cannot read SYSLOG (No such file or directory)"},
};

void PrintTo(const ExtractCase& c, std::ostream* out)
{
    *out << c.name;
}

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, CutsOneRunOutOfTheSystemLog)
{
    const ExtractCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.file("syslog");
    const std::string out = dir.file("extract");
    // Without a log the file stays absent, which gives the No such file or directory failure.
    if (c.log)
        writeFile(log, c.log);
    // A failed case expects an empty extract, so this line must be gone even when the log could
    // not be read.
    writeFile(out, "an older run\n");
    DebugLogExtract::Result result = DebugLogExtract::write(log, out, c.startTime);
    EXPECT_EQ(result.ok, c.ok);
    wxString failure = c.failure;
    failure.Replace("SYSLOG", log);
    EXPECT_EQ(result.failure, failure);
    // Made anew in every case, so an older run's extract never stands for this one.
    EXPECT_EQ(readFile(out), c.extract);
    // The extract is readable and writable by its owner alone, in failing cases as well.
    EXPECT_EQ(modeOf(out), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Extract, ::testing::ValuesIn(kExtractCases), NameOfCase());

TEST(ExtractFile, ALinkAtTheExtractPathIsReplacedNotFollowed)
{
    TempDir dir;
    const std::string log = dir.file("syslog");
    writeFile(log, kLogWithRuns);
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep");
    ::chmod(victim.c_str(), 0644);
    const std::string out = dir.file("extract");
    // The extract path is a link to a file of mode 0644. write must put a new file in its place
    // instead of writing through the link.
    fs::create_symlink(victim, out);

    ASSERT_TRUE(DebugLogExtract::write(log, out, "U").ok);
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(readFile(victim), "keep");
    // The target keeps both its text and its mode, while the new file gets 0600 and this run's end
    // marker.
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_EQ(modeOf(out), 0600u);
    EXPECT_NE(readFile(out).find("vevo debug off U, 0"), std::string::npos);
}

TEST(ExtractFile, AnExtractThatCannotBeMadeIsAFailure)
{
    TempDir dir;
    const std::string log = dir.file("syslog");
    writeFile(log, kLogWithRuns);
    // The extract's directory does not exist, so the file cannot be created; the failure names the
    // path and the system's reason.
    DebugLogExtract::Result result = DebugLogExtract::write(log, dir.file("missing/extract"), "T");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, "cannot create " + dir.file("missing/extract") + " (No such file or directory)");
}

// --- the application's handlers --------------------------------------------------------------

wxThreadEvent stringPayloadEvent(int id, const wxString& text)
{
    // handleDebugCommand takes its text from a StringPayload, whereas handleUserCommand reads the
    // event's string, so the two helpers build each form.
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(StringPayload(text));
    return event;
}

wxThreadEvent textEvent(int id, const wxString& text)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetString(text);
    return event;
}

class DebugMode : public DeviceUseFixture {};

TEST_F(DebugMode, WithoutAServerTheToggleIsRefusedAndNothingChanges)
{
    LocalApplication& app = DeviceUseFixture::app();
    // No connection manager means no server, which is the condition for the refusal.
    ASSERT_EQ(app.connectionManager.load(), nullptr);
    // Records the driver debug level and the finished events alongside the message box, so the ids
    // check below shows that neither was posted.
    BusRecorder bus({EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_SET_DRIVER_DEBUG_LEVEL, EVT_DEBUG_MODE_FINISHED});
    wxThreadEvent toggle(wxEVT_THREAD, EVT_TOGGLE_DEBUG_MODE);
    app.handleToggleDebugMode(toggle);
    dispatchPending();
    auto boxes = bus.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Please connect to a server before using Debug Mode");
    EXPECT_EQ(boxes[0].style, 0x204);
    EXPECT_EQ(bus.ids(), std::vector<int>{EVT_DISPLAY_SINGLE_MESSAGE_BOX});
    // The refused toggle leaves debug mode off.
    EXPECT_FALSE(app.debugMode);
}

TEST_F(DebugMode, DebugCommandTextsReachTheDriverOrTheApplication)
{
    struct Case {
        const char* text;
        int id;  // 0: nothing posted
        const char* posted;
    } cases[] = {
        {"driver,abc", EVT_DRIVER_COMMAND, "abc"},
        {"DRIVER,a,b", EVT_DRIVER_COMMAND, "a,b"},
        {"DRIVER,", 0, ""},
        {"USER,traceMsgs=on", EVT_USER_COMMAND, "traceMsgs=on"},
        {"uSeR,TRACEMSGS=ON", EVT_USER_COMMAND, "TRACEMSGS=ON"},
        {"USER,", 0, ""},
        {"DEBUG,x", 0, ""},
        {"DRIVER", 0, ""},
        {"", 0, ""},
    };
    // The driver takes its commands without passing them on: it exists before the recorder,
    // which therefore sees each command first.
    ASSERT_NE(app().getClientDriver(), nullptr);
    for (const Case& c : cases) {
        // A fresh recorder for each case, so each case's events are counted alone.
        BusRecorder bus({EVT_DRIVER_COMMAND, EVT_USER_COMMAND});
        wxThreadEvent event = stringPayloadEvent(EVT_DEBUG_COMMAND, c.text);
        app().handleDebugCommand(event);
        dispatchPending();
        // The part before the first comma is matched without regard to case, and the rest is
        // posted as is, commas included. An empty rest, an unknown prefix or no comma at all posts
        // nothing.
        if (c.id == 0) {
            EXPECT_TRUE(bus.events.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(bus.ids(), std::vector<int>{c.id}) << c.text;
        EXPECT_EQ(bus.events[0]->GetString(), c.posted) << c.text;
    }
}

TEST_F(DebugMode, OnlyTheExactTraceTextsSwitchTheTrace)
{
    LocalApplication& app = DeviceUseFixture::app();
    // traceMsgs is application state that outlives this test, so it is saved here and restored at
    // the end.
    const bool saved = app.traceMsgs;
    app.traceMsgs = false;
    // Only the exact texts traceMsgs=on and traceMsgs=off change the flag. Another case or a
    // trailing blank leaves it where the previous step left it, which is why each expected value
    // carries over from the step before.
    struct Step {
        const char* text;
        bool trace;
    } steps[] = {
        {"traceMsgs=on", true}, {"TRACEMSGS=OFF", true}, {"traceMsgs=off ", true},
        {"traceMsgs=off", false}, {"TRACEMSGS=ON", false}, {"", false},
    };
    for (const Step& step : steps) {
        wxThreadEvent event = textEvent(EVT_USER_COMMAND, step.text);
        app.handleUserCommand(event);
        EXPECT_EQ(app.traceMsgs.load(), step.trace) << step.text;
    }
    app.traceMsgs = saved;
}

} // namespace
