#pragma once

#include <cstdint>
#include <wx/object.h>

// Orderly exit; every poster in this program sets confirmIfInUse false.
class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;
    explicit AppExitRequestPayload(bool confirmIfInUse)
        : confirmIfInUse(confirmIfInUse)
    {
    }

    bool confirmIfInUse = false;
};
