#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/string.h>

#include "app/ConsoleApplication.h"
#include "app/PlatformBlock.h"
#include "app/Utf8Text.h"

namespace {

// Arguments are UTF-8 on any current system, whatever the locale a service runs in (often C,
// where the library would read them as Latin-1); other bytes keep the library's reading.
wxString decodeArgument(const char* argument)
{
    wxString text = fromUtf8Strict(argument);
    if (!text.empty() || !*argument)
        return text;
    text = wxString(argument, wxConvLocal);
    return text.empty() ? wxString(argument, wxConvISO8859_1) : text;
}

} // namespace

int main(int argc, char** argv)
{
    wxSetAssertHandler(assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatform();
    appCreationAllowed = true;

    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(decodeArgument(argv[i]).ToStdWstring());
    std::vector<wxChar*> wideArgv;
    for (auto& argument : arguments)
        wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);

    wxEntry(argc, wideArgv.data());
    return platformBlock.exitCode;
}
