// The handlers that turn a server's messages into application events. Not built yet: each
// one releases its message, so a server that sends them is read on and nothing leaks.

#include "net/ProtocolHandler.h"

void ProtocolHandler::handleUnbindAckMsg(MsgPtr) {}
void ProtocolHandler::handleCtrlTransferAck(MsgPtr) {}
void ProtocolHandler::handleDeviceMsg(MsgPtr) {}
void ProtocolHandler::handleServerCoalescableMessageBox(MsgPtr) {}
void ProtocolHandler::handleBindAckMsg(MsgPtr) {}
void ProtocolHandler::handleServerConfigChangedMsg(MsgPtr) {}
void ProtocolHandler::handleServerMessageBox(MsgPtr) {}
void ProtocolHandler::handlePowerPortAck(MsgPtr) {}
void ProtocolHandler::handleStartServerAdmin(MsgPtr) {}
void ProtocolHandler::handleRemoteExecResponse(MsgPtr) {}
void ProtocolHandler::handleListReverseClientsAck(MsgPtr) {}
void ProtocolHandler::handleRemoteUseDevice(MsgPtr) {}
void ProtocolHandler::handleIsoAckMsg(MsgPtr) {}
void ProtocolHandler::handleServerText(MsgPtr) {}
void ProtocolHandler::handleGetTimeInUseAck(MsgPtr) {}
