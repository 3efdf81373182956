// The application's 38 handlers, bound on the application object in a fixed order: most
// recently bound runs first when several receivers hold one id, so the order is part of the
// behaviour.

#include "app/LocalApplication.h"

#include "app/EventIds.h"

// Every handler is bound through handlerBindings rather than directly on the object, so that
// onShutdown can drop all of them with one unbindAll before it deletes the controller and the
// driver, and no handler runs on a half-dismantled application.
void LocalApplication::bindHandlers()
{
    using L = LocalApplication;
    auto& b = handlerBindings;
    // handleAppExitRequest posts EVT_SHUTDOWN_DRIVER or EVT_SHUTDOWN, which no binding in this
    // list receives. It then posts EVT_SHUTDOWN_COMPLETE directly when there is no connection
    // manager, so onShutdown, bound next, then runs the teardown.
    b.bind(EVT_APP_EXIT_REQUEST, &L::handleAppExitRequest, this);
    b.bind(EVT_SHUTDOWN_COMPLETE, &L::onShutdown, this);
    b.bind(EVT_TOGGLE_AUTO_FIND, &L::handleToggleAutoFind, this);
    b.bind(EVT_TOGGLE_REVERSE_LOOKUP, &L::handleToggleReverseLookup, this);
    b.bind(EVT_TOGGLE_SSL_REVERSE_LOOKUP, &L::handleToggleSSLReverseLookup, this);
    b.bind(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &L::handleToggleAutoUseDevicePort, this);
    b.bind(EVT_TOGGLE_AUTO_USE_DEVICE, &L::handleToggleAutoUseDevice, this);
    b.bind(EVT_TOGGLE_AUTO_USE_PORT, &L::handleToggleAutoUsePort, this);
    b.bind(EVT_TOGGLE_AUTO_USE_HUB, &L::handleToggleAutoUseHub, this);
    b.bind(EVT_TOGGLE_AUTO_USE_ALL, &L::handleToggleAutoUseAll, this);
    b.bind(EVT_USE_DEVICE, &L::handleUseDeviceRequest, this);
    b.bind(EVT_PRESAVE_DEVICE_PASSWORD, &L::handlePresaveDevicePassword, this);
    b.bind(EVT_DISABLE_AUTO_FIND, &L::handleDisableAutoFind, this);
    b.bind(EVT_TOGGLE_DEBUG_MODE, &L::handleToggleDebugMode, this);
    b.bind(EVT_DEBUG_MODE_FINISHED, &L::handleDebugFinished, this);
    b.bind(EVT_CONNECTION_STATE, &L::handleConnectionEvent, this);
    b.bind(EVT_DEVICE_STATE, &L::handleDeviceEvent, this);
    b.bind(EVT_BIND_ACK, &L::handleBindAck, this);
    b.bind(EVT_UNBIND_ACK, &L::handleUnbindAck, this);
    b.bind(EVT_AUTO_USE_DEVICE_PORT_REQUEST, &L::handleAutoUseDevicePortRequest, this);
    b.bind(EVT_AUTO_USE_PORT_REQUEST, &L::handleAutoUsePortRequest, this);
    b.bind(EVT_AUTO_USE_HUB_REQUEST, &L::handleAutoUseHubRequest, this);
    b.bind(EVT_AUTO_USE_DEVICE_REQUEST, &L::handleAutoUseDeviceRequest, this);
    b.bind(EVT_STOP_USING_DEVICE, &L::handleStopUsingDevice, this);
    b.bind(EVT_DEBUG_COMMAND, &L::handleDebugCommand, this);
    b.bind(EVT_DEVICE_BOUND, &L::handleDeviceBound, this);
    b.bind(EVT_IGNORE_DEVICE, &L::handleIgnoreDevice, this);
    b.bind(EVT_USER_COMMAND, &L::handleUserCommand, this);
    // The console has nobody to ask: the handler sets the waiting thread's done flag and signals
    // it at once, with no password.
    b.bind(EVT_SYNCHRONOUS_GET_PASSWORD, &L::handleSynchronousGetPassword, this);
    // Like most device-use handlers here, these two only take their AddressConnIdStringPayload and
    // do nothing with it yet.
    b.bind(EVT_STORE_CLIENT_EVENT_SCRIPT, &L::storeCustomEventHandler, this);
    b.bind(EVT_CUSTOM_EVENT, &L::handleCustomEvent, this);
    b.bind(EVT_RENAME_DEVICE, &L::handleRenameDevice, this);
    b.bind(EVT_CLEAR_AUTO_USE, &L::handleClearAutoUse, this);
    b.bind(EVT_STOP_USING_ALL, &L::handleStopUsingAll, this);
    b.bind(EVT_STOP_USING_ALL_LOCAL, &L::handleStopUsingAllLocal, this);
    b.bind(EVT_POWER_CYCLE_PORT, &L::handlePowerCyclePort, this);
    // While the client driver has any device attached, this request shows a busy message box
    // instead. With none attached, it posts an exit request carrying false.
    b.bind(EVT_INSTALL_SERVICE_REQUEST, &L::handleInstallServiceRequest, this);
    b.bind(EVT_COM_PORT_NAME, &L::handleComPortName, this);
}
