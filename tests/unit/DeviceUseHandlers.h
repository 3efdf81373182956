#pragma once

// The application's device-use handlers, bound by event id, for tests and fuzz targets that
// drive them through the event bus on the main thread.

#include <initializer_list>

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/LocalApplication.h"

// Binds the handler of each of these ids (those of the device-use handlers) on application.
inline void bindDeviceUseHandlers(EventBindings& bindings, LocalApplication& application, std::initializer_list<int> ids)
{
    using L = LocalApplication;
    struct Row {
        int id;
        void (L::*handler)(wxThreadEvent&);
    };
    static const Row rows[] = {
        {EVT_CONNECTION_STATE, &L::handleConnectionEvent},
        {EVT_DEVICE_STATE, &L::handleDeviceEvent},
        {EVT_USE_DEVICE, &L::handleUseDeviceRequest},
        {EVT_BIND_ACK, &L::handleBindAck},
        {EVT_DEVICE_BOUND, &L::handleDeviceBound},
        {EVT_UNBIND_ACK, &L::handleUnbindAck},
        {EVT_PRESAVE_DEVICE_PASSWORD, &L::handlePresaveDevicePassword},
        {EVT_CUSTOM_EVENT, &L::handleCustomEvent},
        {EVT_STORE_CLIENT_EVENT_SCRIPT, &L::storeCustomEventHandler},
        {EVT_POWER_CYCLE_PORT, &L::handlePowerCyclePort},
        {EVT_CLEAR_AUTO_USE, &L::handleClearAutoUse},
        {EVT_TOGGLE_AUTO_USE_ALL, &L::handleToggleAutoUseAll},
        {EVT_TOGGLE_AUTO_USE_HUB, &L::handleToggleAutoUseHub},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, &L::handleToggleAutoUseDevicePort},
        {EVT_TOGGLE_AUTO_USE_DEVICE, &L::handleToggleAutoUseDevice},
        {EVT_TOGGLE_AUTO_USE_PORT, &L::handleToggleAutoUsePort},
        {EVT_AUTO_USE_DEVICE_PORT_REQUEST, &L::handleAutoUseDevicePortRequest},
        {EVT_AUTO_USE_DEVICE_REQUEST, &L::handleAutoUseDeviceRequest},
        {EVT_AUTO_USE_PORT_REQUEST, &L::handleAutoUsePortRequest},
        {EVT_AUTO_USE_HUB_REQUEST, &L::handleAutoUseHubRequest},
        {EVT_STOP_USING_DEVICE, &L::handleStopUsingDevice},
        {EVT_STOP_USING_ALL, &L::handleStopUsingAll},
        {EVT_STOP_USING_ALL_LOCAL, &L::handleStopUsingAllLocal},
    };
    for (int id : ids)
        for (const Row& row : rows)
            if (row.id == id)
                bindings.bind(row.id, row.handler, &application);
}
