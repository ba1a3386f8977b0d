// The points where test programs step into the library: each is null in
// what ships, and only the test programs' seam library (tests/seams) sets
// them, so no caller of the library can turn a check or a sync off.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace wqseam {

// Whole-file saves (files/save_path.cpp).
extern std::atomic<void (*)(const char*)> g_targetHook;
extern std::atomic<void (*)(const char*)> g_folderHook;
extern std::atomic<void (*)(const char*)> g_ownerSwitchHook;
extern std::atomic<void (*)(const char*)> g_beginHook;
extern std::atomic<void (*)(const char*)> g_inPlaceOpenHook;
// The writer beside the target (files/replace_writer.cpp).
extern std::atomic<void (*)(const char*, const char*)> g_renameHook;
extern std::atomic<int (*)(int)> g_inPlaceSync;
extern std::atomic<int (*)(int)> g_folderSync;
// Lock waits and bounded writes (registry/file_lock.cpp).
extern std::atomic<void (*)(int)> g_waitHook;
extern std::atomic<ssize_t (*)(int, const void*, size_t)> g_write;
// Streaming an XML document to its file (xml/xml_doc.cpp).
extern std::atomic<void (*)(size_t)> g_sinkHook;
// Another ini file for the runtime-check reporter (system/rtc.cpp).
extern std::atomic<const char*> g_rtcConfigFile;

}  // namespace wqseam
