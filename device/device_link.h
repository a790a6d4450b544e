#pragma once
// Everything the UI uses from the device link.
#include "device/boot_loader_switch.h"
#include "device/device_catalogue.h"
#include "device/device_commands.h"
#include "device/device_poller.h"
#include "device/device_selection.h"
#include "device/device_state.h"
