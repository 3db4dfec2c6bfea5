#pragma once
// Extras of our flutter_windows.dll stand-in, for tests; not part of Flutter's
// API. They play the Dart side of the channels and report what the engine
// noticed about the platform side's use of it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// Where a message or response from the platform side came from.
typedef struct {
  // The thread that called FlutterDesktopMessengerSend(WithReply) or
  // FlutterDesktopMessengerSendResponse.
  uint32_t thread_id;
  bool on_platform_thread;
  // The engine shut down before a response came; there is no data.
  bool dropped;
} FlutterStandinOrigin;

// The response to a message sent from the Dart side; called on the engine's
// Dart thread. Empty data is the empty response (no handler, not implemented).
typedef void (*FlutterStandinDartReply)(const uint8_t* data, size_t size,
                                        const FlutterStandinOrigin* origin, void* user_data);

// A message the platform side sent to Dart; called on the engine's Dart thread.
typedef void (*FlutterStandinDartHandler)(const char* channel, const uint8_t* data, size_t size,
                                          const FlutterStandinOrigin* origin, void* user_data);

// Something the platform side did that the real engine does not allow or that
// loses data (a second response to one message, a call from the wrong thread).
typedef void (*FlutterStandinMisuseHandler)(const char* what, void* user_data);

// Sends a message from Dart to the running engine's platform side, as a Dart
// channel does. False when no engine runs. |reply| is called exactly once:
// with the response, or dropped when the engine shuts down first.
FLUTTER_EXPORT bool FlutterStandinDartSend(const char* channel, const uint8_t* message,
                                           size_t message_size, FlutterStandinDartReply reply,
                                           void* user_data);

// Receives every message the platform side sends to Dart; null stops that.
FLUTTER_EXPORT void FlutterStandinDartSetHandler(FlutterStandinDartHandler handler,
                                                 void* user_data);

FLUTTER_EXPORT void FlutterStandinSetMisuseHandler(FlutterStandinMisuseHandler handler,
                                                   void* user_data);

// Used by our client wrapper to report misuse it catches itself.
FLUTTER_EXPORT void FlutterStandinReportMisuse(const char* what);

// The running engine's platform thread; 0 when no engine runs.
FLUTTER_EXPORT uint32_t FlutterStandinPlatformThreadId(void);

// How many times |message| (a registered window message) reached the view's
// own window procedure, which only passes such messages on to the default
// handling: nothing else ever sees them.
FLUTTER_EXPORT uint32_t FlutterStandinViewIgnoredMessageCount(uint32_t message);

#if defined(__cplusplus)
}  // extern "C"
#endif
