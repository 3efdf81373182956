#include "net/ReverseLookupService.h"

ReverseLookupService::ReverseLookupService(Application* application)
    : LookupService(application, "Reverse", "Reverse Lookup")
{
}

void ReverseLookupService::start()
{
    wxMutexLocker lock(serviceLock);
    if (stopped == 1)
        stopped = 0;
}

void ReverseLookupService::stop()
{
    wxMutexLocker lock(serviceLock);
    if (stopped == 0)
        stopped = 1;
}

void ReverseLookupService::refresh() {}
