/*
 * Maps upper-case command keywords to IPCServer member functions in one fixed array. find converts
 * the keyword once to UTF-8 and scans the array in order, returning the first row whose keyword
 * matches byte for byte. The keyword must already be in upper case, as ControlRequest::keyword
 * gives it.
 */
#include "ipc/CommandTable.h"

#include <cstring>
#include <iterator>

#include "ipc/IPCServer.h"

namespace {

// Keywords are upper case; a request's keyword is upper-cased before the lookup.
const CommandRow kCommands[] = {
    {"USE", &IPCServer::requestUse},
    {"EXIT", &IPCServer::requestExit},
    {"DEVICE INFO", &IPCServer::answerDeviceInfo},
    {"LIST", &IPCServer::answerDeviceList},
    {"GET CLIENT STATE", &IPCServer::answerClientState},
    {"HELP", &IPCServer::answerHelp},
    {"IS SERVICE", &IPCServer::answerIsService},
    {"SHOW", &IPCServer::requestShow},
    {"CLEAR LOG", &IPCServer::requestClearLog},
    {"SERVER INFO", &IPCServer::answerServerInfo},
    {"STOP USING", &IPCServer::requestStopUsing},
    {"STOP USING ALL", &IPCServer::requestStopUsingAll},
    {"STOP USING ALL LOCAL", &IPCServer::requestStopUsingAllLocal},
    {"AUTO USE ALL", &IPCServer::requestToggleAutoUseAll},
    {"AUTO USE HUB", &IPCServer::requestAutoUseHub},
    {"AUTO USE PORT", &IPCServer::requestAutoUsePort},
    {"AUTO USE DEVICE", &IPCServer::requestAutoUseDevice},
    {"AUTO USE DEVICE PORT", &IPCServer::requestAutoUseDevicePort},
    {"AUTO USE CLEAR ALL", &IPCServer::requestClearAutoUse},
    {"CUSTOM EVENT", &IPCServer::requestCustomEvent},
    {"VERSION", &IPCServer::answerVersion},
    {"CONFIG_WRITE_STRING", &IPCServer::answerConfigWriteString},
    {"CONFIG_WRITE_BOOL", &IPCServer::answerConfigWriteBool},
    {"CONFIG_WRITE_INT", &IPCServer::answerConfigWriteInt},
    {"CONFIG_READ_STRING", &IPCServer::answerConfigReadString},
    {"CONFIG_READ_LONG", &IPCServer::answerConfigReadLong},
    {"CONFIG_READ_INT", &IPCServer::answerConfigReadLong},
    {"CONFIG_READ_BOOL", &IPCServer::answerConfigReadBool},
    {"EVT", &IPCServer::requestXmlEvent},
    {"GET_CONNECTION_IP_AS_STRING", &IPCServer::answerConnectionIp},
    {"GET_SSL_PEER_INFO_STRING", &IPCServer::answerSslPeerInfo},
    {"DELETE_CONFIG_ON_EXIT", &IPCServer::requestDeleteConfigOnExit},
    {"AUTOFIND", &IPCServer::requestToggleAutoFind},
    {"REVERSE", &IPCServer::requestReverse},
    {"REVERSE ON", &IPCServer::requestReverse},
    {"REVERSE OFF", &IPCServer::requestReverse},
    {"SSLREVERSE", &IPCServer::requestSslReverse},
    {"SSLREVERSE ON", &IPCServer::requestSslReverse},
    {"SSLREVERSE OFF", &IPCServer::requestSslReverse},
    {"MANUAL HUB ADD", &IPCServer::requestManualHubAdd},
    {"MANUAL HUB REMOVE", &IPCServer::requestManualHubRemove},
    {"MANUAL HUB REMOVE ALL", &IPCServer::requestRemoveAllManualHubs},
    {"MANUAL HUB LIST", &IPCServer::answerManualHubList},
    {"LIST REVERSE", &IPCServer::requestListReverse},
    {"SERVER RENAME", &IPCServer::requestServerRename},
    {"DEVICE RENAME", &IPCServer::requestDeviceRename},
};

} // namespace

const CommandRow* CommandTable::begin()
{
    return std::begin(kCommands);
}

const CommandRow* CommandTable::end()
{
    return std::end(kCommands);
}

const CommandRow* CommandTable::find(const wxString& keyword)
{
    // Compared as bytes: comparing the wide text with each row's keyword converted the
    // keyword anew for every row, on the main thread, for every request.
    const wxScopedCharBuffer bytes = keyword.utf8_str();
    // A null buffer means the conversion failed; such a keyword matches no row.
    if (!bytes.data())
        return nullptr;
    // Rows are searched front to back, so of two rows with the same keyword only the first would
    // ever be used.
    for (const CommandRow* row = begin(); row != end(); ++row)
        if (std::strcmp(bytes.data(), row->keyword) == 0)
            return row;
    return nullptr;
}
