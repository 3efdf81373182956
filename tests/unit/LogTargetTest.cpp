// The log targets and the console front end that writes user messages into them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OwnProcess.h"
#include "TempFiles.h"
#include "TestSupport.h"
#include "app/ConsoleController.h"
#include "app/EventIds.h"
#include "app/FileCustomLog.h"
#include "app/MemoryCustomLog.h"
#include "app/PlatformBlock.h"
#include "app/PosixEventLog.h"
#include "app/payloads/LogItemEvent.h"
#include "app/payloads/MessageBoxEvent.h"
#include "app/payloads/StringPayload.h"

namespace {

namespace fs = std::filesystem;

// Everything written to one of the standard streams while it lives.
struct StreamCapture {
    // Redirects a standard stream's descriptor to a temporary file while keeping a dup of the
    // original. Fields are initialised in declaration order, so fd exists before saved duplicates
    // it.
    FILE* stream;
    int fd;
    FILE* file = std::tmpfile();
    int saved;
    explicit StreamCapture(FILE* stream) : stream(stream), fd(::fileno(stream)), saved(::dup(fd))
    {
        // Flushing before dup2 sends output buffered earlier to the real stream, not into the
        // capture.
        std::fflush(stream);
        ::dup2(::fileno(file), fd);
    }
    ~StreamCapture()
    {
        // Flushing before restoring keeps the last buffered output in the capture; the dup is
        // closed once it has been put back.
        std::fflush(stream);
        ::dup2(saved, fd);
        ::close(saved);
        std::fclose(file);
    }
    std::string text()
    {
        // The stream and the temporary file share one open file, so after flushing the whole
        // capture is read again from the start.
        std::fflush(stream);
        std::string out;
        char buffer[4096];
        std::rewind(file);
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            out.append(buffer, got);
        return out;
    }
};

struct StderrCapture : StreamCapture {
    StderrCapture() : StreamCapture(stderr) {}
};

struct CLocale {
    // The name setlocale returns is copied at once, since a later call may overwrite it. The C
    // locale keeps time stamps and day names matchable by the regexes.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    CLocale() { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved.c_str()); }
};

// Makes a target the library's active one for one test; records other threads logged before
// go to the previous one.
struct ActiveTarget {
    wxLog* previous;
    // The comma operator flushes records queued by other threads before the switch. The destructor
    // restores the previous target and does not delete the one it set.
    explicit ActiveTarget(wxLog* target) : previous((wxLog::FlushActive(), wxLog::SetActiveTarget(target))) {}
    ~ActiveTarget() { wxLog::SetActiveTarget(previous); }
};

// Counts each event of one id: events whose payload is a T go into payloads, and any other event
// counts as bare.
template <class T>
struct Received {
    std::vector<T> payloads;
    int bare = 0;
    EventBindings bindings;
    explicit Received(int id) { bindings.bind(id, &Received::take, this); }
    void take(wxThreadEvent& event)
    {
        T payload;
        if (takePayload(event, payload))
            payloads.push_back(payload);
        else
            ++bare;
    }
};

// The stamp is 20 characters: 10 for the date, a space, 8 for the time and a trailing space, which
// is why the tests cut lines at 20.
const std::string kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Feeds one record straight to the given target, not through the active one.
void record(wxLog& target, wxLogLevel level, const wxString& text)
{
    target.LogRecord(level, text, wxLogRecordInfo());
}

// Only fatal, error and warning get their own tags; every other level, including the made-up 42,
// is tagged INFO. Texts with %s, %n and %% are written unformatted, and UTF-8 text comes out byte
// for byte.
TEST(FileCustomLog, WritesTheStampTheLevelTagAndTheTextAsTheyAre)
{
    CLocale c;
    TempDir dir;
    const std::string path = dir.file("client.log");
    const struct {
        wxLogLevel level;
        const char* text; // UTF-8
        const char* tag;
    } cases[] = {
        {wxLOG_FatalError, "fatal", "FATAL :"},
        {wxLOG_Error, "error", "ERROR :"},
        {wxLOG_Warning, "warning", "WARN  :"},
        {wxLOG_Message, "message", "INFO  :"},
        {wxLOG_Status, "status", "INFO  :"},
        {wxLOG_Info, "info", "INFO  :"},
        {wxLOG_Debug, "debug", "INFO  :"},
        {wxLOG_Trace, "trace", "INFO  :"},
        {wxLOG_Progress, "progress", "INFO  :"},
        {wxLOG_User, "user", "INFO  :"},
        {42, "any other level", "INFO  :"},
        {wxLOG_Message, "", "INFO  :"},
        {wxLOG_Message, "hub %s%n%d%%", "INFO  :"},
        {wxLOG_Message, "Z\xc3\xbcrich \xe2\x98\x83 \xe4\xb8\xad", "INFO  :"},
    };
    {
        FileCustomLog target(path);
        for (const auto& c : cases)
            record(target, c.level, wxString::FromUTF8(c.text));
    }
    std::vector<std::string> lines = linesOf(readFile(path));
    // The extra first line is the "Log Started" record written when the file opens.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "INFO  :Log Started"))) << lines[0];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = lines[i + 1];
        ASSERT_TRUE(std::regex_match(line.substr(0, 20), std::regex(kStamp))) << line;
        EXPECT_EQ(line.substr(20), std::string(cases[i].tag) + cases[i].text);
    }
}

TEST(FileCustomLog, AMultiLineMessageSpansSeveralLines)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    {
        FileCustomLog target(path);
        record(target, wxLOG_Error, "first\nsecond");
    }
    std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    // Taking from offset 19 keeps the stamp's trailing space; the continuation line gets no stamp
    // or tag.
    EXPECT_EQ(lines[1].substr(19), " ERROR :first");
    EXPECT_EQ(lines[2], "second");
}

TEST(FileCustomLog, AppendsToAnExistingFileAndLeavesItsMode)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    std::ofstream(path) << "old line\n";
    ::chmod(path.c_str(), 0600);
    {
        FileCustomLog target(path);
    }
    std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + "INFO  :Log Started")));
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(FileCustomLog, MakesANewFileReadableByOwnerAndGroupOnly)
{
    // The umask belongs to the whole process.
    if (!inOwnProcess())
        return;
    TempDir dir;
    // A umask of 077 would strip group read from a mode given only at creation, so 0640 under
    // every mask shows the target sets the mode itself.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        const std::string path = dir.file(("mask" + std::to_string(mask) + ".log").c_str());
        mode_t saved = ::umask(mask);
        {
            FileCustomLog target(path);
        }
        ::umask(saved);
        EXPECT_EQ(modeOf(path), 0640u) << "umask " << mask;
    }
}

// Error 2 is ENOENT. The failure becomes one message box event, and the later warning still
// reaches standard error with its stamp and tag.
TEST(FileCustomLog, AnUnopenablePathIsReportedAndRecordsGoToStandardError)
{
    Received<MessageBoxEvent> boxes(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    StderrCapture err;
    {
        FileCustomLog target("/nonexistent/dir/x.log");
        record(target, wxLOG_Warning, "still seen %s");
        dispatchPending();
    }
    ASSERT_EQ(boxes.payloads.size(), 1u);
    EXPECT_EQ(boxes.payloads[0].message, "The log file /nonexistent/dir/x.log cannot be opened (2)");
    EXPECT_EQ(boxes.payloads[0].style, 0x204);
    std::vector<std::string> lines = linesOf(err.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "WARN  :still seen %s"))) << lines[0];
}

// Neither a link to an existing file nor a dangling link is followed. Both targets fail with
// ELOOP, one message box each, and nothing is created where the dangling link points.
TEST(FileCustomLog, NeverFollowsALinkAtThePath)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me\n";
    const std::string link = dir.file("client.log");
    fs::create_symlink(victim, link);
    const std::string dangling = dir.file("dangling.log");
    fs::create_symlink(dir.file("created-through-link"), dangling);

    Received<MessageBoxEvent> boxes(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    StderrCapture err;
    {
        FileCustomLog target(link);
        record(target, wxLOG_Message, "not for the victim");
        FileCustomLog other(dangling);
        dispatchPending();
    }
    EXPECT_EQ(readFile(victim), "keep me\n");
    EXPECT_FALSE(fs::exists(dir.file("created-through-link")));
    ASSERT_EQ(boxes.payloads.size(), 2u);
    EXPECT_EQ(boxes.payloads[0].message, "The log file " + link + " cannot be opened (" + std::to_string(ELOOP) + ")");
    EXPECT_NE(err.text().find("not for the victim"), std::string::npos);
}

// A clear truncates to a single start line and resets the mode to 0640, even after chmod 0666.
TEST(FileCustomLog, ClearLeavesOnlyANewStartLineInANewFile)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me\n";
    FileCustomLog target(path);
    record(target, wxLOG_Message, "one");
    record(target, wxLOG_Error, "two");
    ::chmod(path.c_str(), 0666);

    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "INFO  :Log Started")));
    EXPECT_EQ(modeOf(path), 0640u);

    // A link planted in its place is removed, never written through.
    fs::remove(path);
    fs::create_symlink(victim, path);
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    record(target, wxLOG_Message, "after");
    EXPECT_EQ(readFile(victim), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(linesOf(readFile(path)).size(), 2u);
}

TEST(FileCustomLog, AClearReopensAFileThatCouldNotBeOpenedBefore)
{
    TempDir dir;
    const std::string path = dir.file("later/client.log");
    Received<MessageBoxEvent> boxes(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    StderrCapture err;
    FileCustomLog target(path);
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    // The first message comes from the constructor and the second from the failed reopen on clear.
    EXPECT_EQ(boxes.payloads.size(), 2u) << "one message per attempt";

    fs::create_directory(dir.file("later"));
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    record(target, wxLOG_Message, "now in the file");
    EXPECT_EQ(boxes.payloads.size(), 2u);
    // Once the directory exists, the clear opens the file silently, and the record lands there
    // after the start line instead of on standard error.
    EXPECT_EQ(linesOf(readFile(path)).size(), 2u);
    EXPECT_EQ(err.text().find("now in the file"), std::string::npos);
}

TEST(FileCustomLog, AFullDiskSendsEachRecordToStandardErrorOnce)
{
    // Writes to /dev/full fail with ENOSPC, as on a full disk. A target that reported its own
    // failed write as a new record would call itself without end here.
    StderrCapture err;
    FileCustomLog target("/dev/full");
    {
        // The target must be active for wxLogError and wxLogMessage to reach it; two stderr lines
        // show each record fell back exactly once.
        ActiveTarget active(&target);
        wxLogError("disk %s", "full");
        wxLogMessage("%s", "second");
    }
    std::vector<std::string> lines = linesOf(err.text());
    ASSERT_EQ(lines.size(), 2u) << err.text();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + "ERROR :disk full"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + "INFO  :second"))) << lines[1];
}

TEST(MemoryCustomLog, KeepsEveryRecordAndAnnouncesIt)
{
    Received<LogItemEvent> items(EVT_LOG_ITEM);
    MemoryCustomLog target;
    record(target, wxLOG_Error, "first");
    record(target, wxLOG_Debug, "second %s");
    // The records are kept at once; the item events arrive only when pending events are
    // dispatched.
    EXPECT_EQ(target.size(), 2u);
    dispatchPending();
    ASSERT_EQ(items.payloads.size(), 2u);
    EXPECT_EQ(items.payloads[0].level, wxLOG_Error);
    EXPECT_EQ(items.payloads[0].message, "first");
    EXPECT_EQ(items.payloads[1].level, wxLOG_Debug);
    EXPECT_EQ(items.payloads[1].message, "second %s");
}

TEST(MemoryCustomLog, ClearEmptiesTheListAndAnnouncesItEvenWhenEmpty)
{
    Received<StringPayload> cleared(EVT_LOG_CLEARED);
    MemoryCustomLog target;
    record(target, wxLOG_Message, "x");
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    EXPECT_EQ(target.size(), 0u);
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
    EXPECT_EQ(target.size(), 0u);
    // The cleared event carries no payload, so both announcements, including the one for an
    // already empty list, count as bare.
    EXPECT_EQ(cleared.bare, 2);
}

// The flag in the global platformBlock is saved and restored around the test. The expected text is
// a ctime-style time, a colon and the raw UTF-8 text with its format signs.
TEST(PosixEventLog, OnAndroidWritesTheTimeAndTheUtf8TextToStandardOutput)
{
    CLocale c;
    const uint32_t saved = platformBlock.isAndroid;
    platformBlock.isAndroid = 1;
    std::string out;
    {
        StreamCapture capture(stdout);
        PosixEventLog target;
        record(target, wxLOG_Error, wxString::FromUTF8("hub Z\xc3\xbcrich %s%n"));
        out = capture.text();
    }
    platformBlock.isAndroid = saved;
    EXPECT_TRUE(std::regex_match(out, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}: "
                                                 "hub Z\xc3\xbcrich %s%n\n")))
        << out;
}

// Only shows that a clear is handled without effect or crash.
TEST(PosixEventLog, ClearLeavesTheSystemLogAlone)
{
    PosixEventLog target;
    postEvent(EVT_CLEAR_LOG);
    dispatchPending();
}

TEST(ConsoleController, WritesEveryMessageAsOneRecordOfItsText)
{
    MemoryCustomLog target;
    Received<LogItemEvent> items(EVT_LOG_ITEM);
    ActiveTarget active(&target);
    auto controller = std::make_unique<ConsoleController>("", nullptr, false);
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("server says %s%n%d", 0x204));
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("warned", 0x104));
    // Coalescable messages with the same text are both written; nothing is merged here.
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("warned", 0x104));
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("", 0x804));
    // Another class under the same id is dropped, not read as a message.
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, StringPayload("not a message box"));
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    dispatchPending();

    // Dropped events leave a debug record; the messages are the records at message level.
    auto messages = [&items] {
        std::vector<std::string> texts;
        for (const auto& item : items.payloads)
            if (item.level == wxLOG_Message)
                texts.push_back(std::string(item.message.utf8_str().data()));
        return texts;
    };
    EXPECT_EQ(messages(), (std::vector<std::string>{"server says %s%n%d", "warned", "warned", ""}));

    controller.reset();
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("after the controller", 0x204));
    dispatchPending();
    // After the controller is destroyed, message box events add no more records.
    EXPECT_EQ(messages().size(), 4u);
}

} // namespace
