// Reading and writing any configuration entry, and the two questions about one server
// connection. Writes answer "OK" whatever the write returned; reads answer the default when
// the entry is missing.

#include "app/LocalApplication.h"
#include "app/TextReaders.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCServer.h"
#include "ipc/Reports.h"

namespace {

// Keeps the low 16 bits of the number read from the text: 65537 gives connection 1.
uint16_t connectionIdOf(const wxString& text)
{
    return static_cast<uint16_t>(static_cast<unsigned>(atoiNumber(text)) & 0xFFFFu);
}

} // namespace

wxString IPCServer::answerConfigWriteString(const ControlRequest& request, SyncClass&)
{
    // The value is everything after the second comma, so a string value may itself hold commas.
    application->writeConfigString(request.a1(), request.afterSecondComma());
    return "OK";
}

wxString IPCServer::answerConfigWriteBool(const ControlRequest& request, SyncClass&)
{
    application->writeConfigBool(request.a1(), ControlRequest::truthOf(request.a2()));
    return "OK";
}

wxString IPCServer::answerConfigWriteInt(const ControlRequest& request, SyncClass&)
{
    application->writeConfigLong(request.a1(), atoiNumber(request.a2()),
                                 ControlRequest::truthOf(request.a3()));
    return "OK";
}

wxString IPCServer::answerConfigReadString(const ControlRequest& request, SyncClass&)
{
    // The default is read only when a third field exists; with the key alone it is empty.
    // afterSecondComma keeps any commas inside it.
    wxString defaultValue = request.fields().size() >= 3 ? request.afterSecondComma() : wxString();
    return application->getConfigString(request.a1(), defaultValue);
}

wxString IPCServer::answerConfigReadLong(const ControlRequest& request, SyncClass&)
{
    // Answered as decimal text with %ld, also for CONFIG_READ_INT, which the table maps here.
    long value = application->getConfigLong(request.a1(), atoiNumber(request.a2()));
    return wxString::Format("%ld", value);
}

wxString IPCServer::answerConfigReadBool(const ControlRequest& request, SyncClass&)
{
    // Answered in upper case: TRUE is one of the words truthOf accepts back, so a value read can
    // be written again unchanged.
    return application->getConfigBool(request.a1(), ControlRequest::truthOf(request.a2())) ? "TRUE" : "FALSE";
}

wxString IPCServer::answerConnectionIp(const ControlRequest& request, SyncClass&)
{
    return application->getConnectionIpAsString(connectionIdOf(request.a1()));
}

wxString IPCServer::answerSslPeerInfo(const ControlRequest& request, SyncClass&)
{
    return formatSslPeerInfo(application->getSslPeerInfoString(connectionIdOf(request.a1())));
}
