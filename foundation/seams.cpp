#include "seams.h"

namespace wqseam {

std::atomic<void (*)(const char*)> g_targetHook{nullptr};
std::atomic<void (*)(const char*)> g_folderHook{nullptr};
std::atomic<void (*)(const char*)> g_ownerSwitchHook{nullptr};
std::atomic<void (*)(const char*)> g_beginHook{nullptr};
std::atomic<void (*)(const char*)> g_inPlaceOpenHook{nullptr};
std::atomic<void (*)(const char*, const char*)> g_renameHook{nullptr};
std::atomic<int (*)(int)> g_inPlaceSync{nullptr};
std::atomic<int (*)(int)> g_folderSync{nullptr};
std::atomic<void (*)(int)> g_waitHook{nullptr};
std::atomic<ssize_t (*)(int, const void*, size_t)> g_write{nullptr};
std::atomic<void (*)(size_t)> g_sinkHook{nullptr};
std::atomic<const char*> g_rtcConfigFile{nullptr};

}  // namespace wqseam
