#pragma once
// Registers the app's plugins. The source is generated for each app from its
// plugin list (norvane_add_flutter_app_test), as Flutter's tool generates it.

#include <flutter/plugin_registry.h>

void RegisterPlugins(flutter::PluginRegistry* registry);
