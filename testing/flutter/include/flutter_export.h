#pragma once
// Export decoration of the engine library's C API: the engine itself is built
// with FLUTTER_DESKTOP_LIBRARY defined and exports the functions; plugins and
// runners import them from flutter_windows.dll.

#ifndef FLUTTER_EXPORT
#ifdef FLUTTER_DESKTOP_LIBRARY
#ifdef _WIN32
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif
#else
#ifdef _WIN32
#define FLUTTER_EXPORT __declspec(dllimport)
#else
#define FLUTTER_EXPORT
#endif
#endif
#endif
