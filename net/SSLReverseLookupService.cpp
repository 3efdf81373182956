#include "net/SSLReverseLookupService.h"

SSLReverseLookupService::SSLReverseLookupService(Application* application)
    : LookupService(application, "SSLReverse", "SSL Reverse Lookup")
{
}

void SSLReverseLookupService::start()
{
    wxMutexLocker lock(serviceLock);
    if (stopped == 1)
        stopped = 0;
}

void SSLReverseLookupService::stop()
{
    wxMutexLocker lock(serviceLock);
    if (stopped == 0)
        stopped = 1;
}

void SSLReverseLookupService::refresh() {}
