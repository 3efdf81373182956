#include <ctime>
#include <cstdlib>

#include <wx/app.h>
#include <wx/debug.h>

#include "app/ConsoleApplication.h"
#include "app/PlatformBlock.h"

int main(int argc, char** argv)
{
    wxSetAssertHandler(assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatform();
    appCreationAllowed = true;
    wxEntry(argc, argv);
    return platformBlock.exitCode;
}
