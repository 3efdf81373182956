// The requests of the application to a server beyond use and stop-using. Not built yet: each
// handler passes its event on untouched, so the other receivers of the id still get it.

#include "net/ProtocolHandler.h"

void ProtocolHandler::handleRenameServer(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleRenameServerByHostnamePort(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleCustomEvent(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleServerAdminRequest(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleReverseClientRequest62(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleReverseClientRequest63(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleServerTextRequest80(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleListReverseClients(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleServerRequest78(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleToggleFarreach(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleDeviceEvent(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleClaimPort(wxThreadEvent& event) { event.Skip(); }
void ProtocolHandler::handleReleasePort(wxThreadEvent& event) { event.Skip(); }
