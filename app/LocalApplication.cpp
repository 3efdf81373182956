#include "app/LocalApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "app/AppInfo.h"
#include "app/ConsoleController.h"
#include "app/EventIds.h"
#include "app/FileCustomLog.h"
#include "app/MemoryCustomLog.h"
#include "app/OsDescription.h"
#include "app/PlatformBlock.h"
#include "app/PosixEventLog.h"
#include "app/TerminationSignal.h"
#include "app/Translation.h"
#include "app/WorkerLogRelay.h"
#include "net/ConnectionManager.h"
#include "app/payloads/AppExitRequestPayload.h"
#include "driver/LinuxClientDriver.h"
#include "driver/VhciModuleLoader.h"
#include "ipc/IpcClient.h"
#include "ipc/PosixIPCServer.h"

namespace {

// True when the vhci_hcd files are not usable by the real user.
bool vhciNeedsRoot()
{
    return ::access("/sys/bus/platform/drivers/vhci_hcd", F_OK) != 0 ||
           ::access("/sys/devices/platform/vhci_hcd/attach", W_OK) != 0 ||
           ::access("/sys/devices/platform/vhci_hcd/detach", W_OK) != 0 ||
           ::access("/sys/devices/platform/vhci_hcd/status", R_OK) != 0;
}

// Descriptors 0 to 2 stay taken by /dev/null, so nothing opened later can receive output
// meant for a terminal.
void reopenStandardDescriptorsOnDevNull()
{
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        if (fd != null)
            ::dup2(null, fd);
    if (null > 2)
        ::close(null);
}

wxString programFileName(const wxAppConsole* app)
{
    if (app->argc < 1)
        return kAppTitle;
    return wxFileName(app->argv[0]).GetFullName();
}

wxString pidFilePath(const wxAppConsole* app)
{
    return ("/var/run/" + programFileName(app) + ".pid").Left(254);
}

void writePidFile(const wxString& path)
{
    struct stat info;
    if (::stat("/var/run", &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    int fd = ::open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        std::fprintf(stderr, "Error %d creating daemon pid file, %s", error, std::strerror(error));
        return;
    }
    ::fchmod(fd, 0644);
    char text[32];
    int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
    if (::write(fd, text, static_cast<size_t>(length)) != length) {
        int error = errno;
        std::fprintf(stderr, "Error %d writing daemon pid file, %s", error, std::strerror(error));
    }
    ::close(fd);
}

} // namespace

LocalApplication::LocalApplication(wxAppConsole* consoleApp) : consoleApp(consoleApp)
{
    ::signal(SIGPIPE, SIG_IGN);
}

LocalApplication::~LocalApplication()
{
    TerminationSignal::forget(this);
}

void LocalApplication::handleTerminationSignal()
{
    syslog(LOG_INFO, "Caught SIGTERM, shutting down client");
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
}

bool LocalApplication::OnInitImpl()
{
    // 1. Command line: the library prints the usage for -h or a rejected command line.
    if (!consoleApp->wxAppConsoleBase::OnInit())
        return false;

    // 2. One-shot command mode.
    if (controlCommandGiven) {
        wxString answer, error;
        if (!sendIpcRequest(controlCommand, answer, error)) {
            responseOutputter(error);
            platformBlock.exitCode = 2;
        } else {
            responseOutputter(answer);
            if (answer.StartsWith("FAILED"))
                platformBlock.exitCode = 1;
            else if (answer.StartsWith("ERROR"))
                platformBlock.exitCode = 2;
        }
        return false;
    }

    // 3. Single-instance probe.
    {
        wxString answer, error;
        if (sendIpcRequest("IS SERVICE", answer, error)) {
            if (!daemon) {
                if (answer == "TRUE") {
                    wxString program = consoleApp->argc > 0 ? wxString(consoleApp->argv[0]) : wxString(kAppTitle);
                    responseOutputter(wxString::Format(
                        "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
                        kAppTitle, program));
                } else {
                    sendIpcRequest("SHOW", answer, error);
                }
            } else {
                wxLogError("An instance of %s service is already running!", kAppTitle);
                // A service manager that starts a second instance must see that it did not start.
                platformBlock.exitCode = 1;
            }
            return false;
        }
    }

    // 4. Daemon.
    if (daemon && !daemonize()) {
        platformBlock.exitCode = 1;
        return false;
    }

    if (start()) {
        reportStartupResult(0);
        return true;
    }
    // Start-up ends here only because something failed: scripts and service managers must
    // see it in the exit status.
    if (platformBlock.exitCode == 0)
        platformBlock.exitCode = 1;
    // A daemon that gives up after writing its pid file must not leave it behind.
    if (daemon)
        ::unlink(pidFilePath(consoleApp).fn_str());
    reportStartupResult(platformBlock.exitCode);
    return false;
}

void LocalApplication::failStartup(const wxString& reason)
{
    platformBlock.exitCode = 1;
    wxLogError("%s", reason);
    // The default log target is the system log, which many machines (containers above all) do
    // not run: a user who started the client by hand must see why it ended.
    if (!daemon) {
        std::fprintf(stderr, "%s\n", static_cast<const char*>(reason.utf8_str()));
        std::fflush(stderr);
    }
}

void LocalApplication::reportStartupResult(int status)
{
    if (startupReportFd < 0)
        return;
    unsigned char byte = static_cast<unsigned char>(status);
    ssize_t ignored = ::write(startupReportFd, &byte, 1);
    (void)ignored;
    ::close(startupReportFd);
    startupReportFd = -1;
}

bool LocalApplication::daemonize()
{
    if (vhciNeedsRoot() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return false;
    }
    // The parent leaves only when the daemon's start-up has ended, with the daemon's verdict
    // as its exit status: whoever started it (a service manager, a script) learns whether the
    // service runs.
    int startupResult[2];
    if (::pipe2(startupResult, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        ::close(startupResult[0]);
        ::close(startupResult[1]);
        return false;
    }
    if (child > 0) {
        ::close(startupResult[1]);
        unsigned char status = 1;
        ssize_t got;
        do
            got = ::read(startupResult[0], &status, 1);
        while (got < 0 && errno == EINTR);
        // No byte: the daemon died before it could say.
        ::_exit(got == 1 ? status : 1);
    }
    ::close(startupResult[0]);
    startupReportFd = startupResult[1];
    // Files get explicit modes where they are created; the umask only keeps anything else from
    // being writable by other users.
    ::umask(022);
    if (::setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    writePidFile(pidFilePath(consoleApp));
    reopenStandardDescriptorsOnDevNull();
    return true;
}

bool LocalApplication::start()
{
    // 5. The application's own handlers.
    bindHandlers();

    // 6. Log target; from here on worker threads log through the bounded relay.
    chooseLogTarget();
    applyLogLevel();
    WorkerLogRelay::enable();

    // Here, once the process is what it stays: a daemon has forked already. Until now SIGTERM
    // has ended the process at once, and without a watch it still does.
    wxString why;
    if (!TerminationSignal::watch(consoleApp, this, [this] { handleTerminationSignal(); }, why))
        wxLogError("SIGTERM ends the client at once, without its orderly shutdown: %s", why);

    // 7, 8.
    wxLogMessage("%s %s starting (Compiled: %s %s)", kAppTitle, kAppVersion, __DATE__, __TIME__);
    if (platformBlock.isAndroid == 1)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", osDescription());

    // 9, 10.
    initializeAndLoadConfig();
    setCurrentLanguage(language.empty() ? getConfigString("/General/Language", "EN-US") : language);

    // 11. Auto-find always starts switched off.
    if (!autoFindDefault)
        writeConfigBool("/General/AutoFind", autoFindDefault);

    // 12.
    initAdminIfSet();

    // 13. Driver check and preload.
    if (vhciNeedsRoot() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        platformBlock.exitCode = 1;
        if (loadVhciDriver(*this))
            return false;
        responseOutputter("");
        failStartup(wxString::Format("Error preloading client driver, %s", ""));
        return false;
    }
    if (!loadVhciDriver(*this)) {
        responseOutputter("");
        failStartup(wxString::Format("Error preloading client driver, %s", ""));
        return false;
    }

    // 14.
    qualifyByName = getConfigBool("/General/QualifyByName", true);
    qualifyByInterface = getConfigBool("/General/QualifyByInterface", false);

    // 15. Control channels.
    if (!startIPCServer())
        return false;

    // 16 to 18.
    if (!controller)
        controller = new ConsoleController(logTarget, this, adminMode);
    controller->start();
    connectionManager = new ConnectionManager(this, clientDriver);
    return true;
}

void LocalApplication::initAdminIfSet()
{
    if (!adminMode)
        adminMode = getConfigBool("/General/AdminMode", false);
    if (adminMode)
        wxLogMessage("Administrator mode");
}

bool LocalApplication::startIPCServer()
{
    ipcServer = new PosixIPCServer(this, daemon);
    if (!ipcServer->start()) {
        stopIPCServer();
        if (daemon) {
            // A daemon's standard error is /dev/null by now: the log is where this can be seen.
            wxString text = wxString::Format("%s cannot be started", kAppTitle);
            responseOutputter(text);
            wxLogError("%s", text);
            return false;
        }
        return true;
    }
    wxLogMessage("IPC available at %s", platformBlock.requestPath);
    if (daemon) {
        controller = new ConsoleController(logTarget, this, adminMode);
        wxLogMessage("%s is running as a service", kAppTitle);
    }
    return true;
}

void LocalApplication::stopIPCServer()
{
    if (!ipcServer)
        return;
    ipcServer->stop();
    delete ipcServer;
    ipcServer = nullptr;
}

void LocalApplication::deleteConnectionManager()
{
    delete connectionManager.exchange(nullptr);
}

void LocalApplication::chooseLogTarget()
{
    if (!logTarget.empty() && logTarget != "OSEventLog")
        activeLog = new FileCustomLog(logTarget);
    else if (logTarget.empty() && !daemon)
        activeLog = new MemoryCustomLog();
    else
        activeLog = new PosixEventLog();
    delete wxLog::SetActiveTarget(activeLog);
}

void LocalApplication::initializeAndLoadConfig()
{
    if (!configFile.empty()) {
        wxFileName path(configFile);
        path.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
        configFile = path.GetFullPath();
        config.adopt(std::make_unique<wxFileConfig>("", "", configFile, "", wxCONFIG_USE_LOCAL_FILE));
        wxLogMessage("Using config at %s", configFile);
        return;
    }
    wxFileName beside(wxStandardPaths::Get().GetExecutablePath());
    beside.SetName(kConfigAppName);
    beside.SetExt("ini");
    if (beside.FileExists()) {
        configFile = beside.GetFullPath();
        config.adopt(std::make_unique<wxFileConfig>("", "", configFile, "", wxCONFIG_USE_LOCAL_FILE));
        wxLogMessage("Found config in executable path, using %s", configFile);
        return;
    }
    config.adopt(std::make_unique<wxFileConfig>(kConfigAppName, "", "", "",
                                                wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE));
    configFile = wxFileConfig::GetLocalFileName(kConfigAppName);
    wxLogMessage("Using config at %s", configFile);
}

void LocalApplication::responseOutputter(const wxString& text)
{
    wxCharBuffer utf8 = text.utf8_str();
    const char* bytes = utf8.data() ? utf8.data() : "";
    if (!redirectFile.empty()) {
        int fd = ::open(redirectFile.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            wxLogMessage("%s", text);
            return;
        }
        std::string line = std::string(bytes) + "\n";
        ssize_t ignored = ::write(fd, line.data(), line.size());
        (void)ignored;
        ::close(fd);
        return;
    }
    if (daemon) {
        std::fputs(bytes, stderr);
        if (!text.EndsWith("\n"))
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    std::fputs(bytes, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int LocalApplication::askQuestion(const wxString& question)
{
    wxLogMessage("%s", question + " -> defaulting to YES");
    return 2;
}

ClientDriver* LocalApplication::getClientDriver()
{
    if (ClientDriver* existing = clientDriver.load())
        return existing;
    // Published only once it runs: a server connection's reader may load the pointer at any
    // moment, and a driver that failed to start is deleted before anyone could see it.
    auto driver = std::make_unique<LinuxClientDriver>(this, connectionManager.load(), &traceMsgs);
    if (driver->start()) {
        clientDriver = driver.get();
        return driver.release();
    }
    driver.reset();
    responseOutputter(wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
                                       kAppTitle, kAppTitle));
    return nullptr;
}

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value)
{
    return config.writeString(key, value);
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value)
{
    return config.writeBool(key, value);
}

bool LocalApplication::writeConfigLong(const wxString& key, long value, bool flush)
{
    return config.writeLong(key, value, flush);
}

bool LocalApplication::readConfigString(const wxString& key, wxString& out)
{
    return config.readString(key, out);
}

bool LocalApplication::readConfigStringDefault(const wxString& key, wxString& out, const wxString& defaultValue)
{
    return config.readStringDefault(key, out, defaultValue);
}

wxString LocalApplication::getConfigString(const wxString& key, const wxString& defaultValue)
{
    wxString value;
    config.readStringDefault(key, value, defaultValue);
    return value;
}

bool LocalApplication::readConfigLongDefault(const wxString& key, long& out, long defaultValue)
{
    return config.readLongDefault(key, out, defaultValue);
}

long LocalApplication::getConfigLong(const wxString& key, long defaultValue)
{
    return config.getLong(key, defaultValue);
}

int LocalApplication::getConfigInt(const wxString& key, int defaultValue)
{
    return static_cast<int>(config.getLong(key, defaultValue));
}

bool LocalApplication::getConfigBool(const wxString& key, bool defaultValue)
{
    return config.getBool(key, defaultValue);
}

wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId)
{
    ConnectionManager* manager = connectionManager.load();
    return manager ? manager->getConnectionIpAsString(connectionId) : wxString();
}

wxString LocalApplication::getSslPeerInfoString(uint16_t connectionId)
{
    ConnectionManager* manager = connectionManager.load();
    return manager ? manager->getSslPeerInfoString(connectionId) : wxString();
}
