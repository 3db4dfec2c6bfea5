#pragma once
// A small plugin of our own that exercises the stand-in engine the way a real
// plugin uses it (see sample_plugin.cpp for its channels).

#include <flutter_plugin_registrar.h>

#include <stdint.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void SamplePluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

// The thread the plugin was destroyed on; 0 while it lives.
FLUTTER_PLUGIN_EXPORT uint32_t SamplePluginDestroyedOnThread(void);

#if defined(__cplusplus)
}  // extern "C"
#endif
