#pragma once

// The program's code logs through wxWidgets and reads its strings with it: a benchmark program
// that drives it directly sets the library up for its whole run, with warnings and errors on
// standard error.
//
//   int main(int argc, char** argv)
//   {
//       WxConsole wx(argc, argv);
//       if (!wx.ok())
//           return 2;
//       ...

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

class WxConsole {
public:
    WxConsole(int& argc, char** argv) : initializer(withApplication(argc), argv)
    {
        if (!initializer.IsOk())
            return;
        delete wxLog::SetActiveTarget(new wxLogStderr());
        wxLog::SetLogLevel(wxLOG_Warning);
    }
    bool ok() const { return initializer.IsOk(); }

private:
    // The application object must exist before the library is initialised.
    static int& withApplication(int& argc)
    {
        wxApp::SetInstance(new wxAppConsole());
        return argc;
    }

    wxInitializer initializer;
};
