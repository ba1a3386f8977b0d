// Storage media: the compound-file engine reads and writes a file, a window
// of another medium, or a caller's stream only through a MediumDescriptor.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct MediumDescriptor {
  wchar_t name[10];
  // A new handle on the same medium.
  HRESULT (*Duplicate)(void* handle, const void* argument, void** out);
  // Opens by name ("FILE" only).
  HRESULT (*Open)(const wchar_t* name, uint32_t access, uint32_t share, uint32_t disposition, uint32_t reserved,
                  void** out);
  void (*Close)(void* handle);
  HRESULT (*Read)(void* handle, void* buffer, uint32_t count, uint32_t* done);
  HRESULT (*ReadAt)(void* handle, void* buffer, uint32_t count, uint32_t* done, uint64_t offset);
  HRESULT (*Write)(void* handle, const void* data, uint32_t count, uint32_t* done);
  HRESULT (*WriteAt)(void* handle, const void* data, uint32_t count, uint32_t* done, uint64_t offset);
  HRESULT (*Seek)(void* handle, int64_t offset, uint64_t* position, uint32_t origin);
  HRESULT (*SetSize)(void* handle, uint64_t size);
  HRESULT (*GetSize)(void* handle, uint64_t* size);
  HRESULT (*Stat)(void* handle, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                  WQFileTime* modification, uint64_t* size);
};

// Access values of Open.
inline constexpr uint32_t WQCFM_ACCESS_READ = 0x80000000u;
inline constexpr uint32_t WQCFM_ACCESS_WRITE = 0x40000000u;
inline constexpr uint32_t WQCFM_ACCESS_ALL = 0x10000000u;
// Dispositions of Open.
inline constexpr uint32_t WQCFM_CREATE_NEW = 1;
inline constexpr uint32_t WQCFM_CREATE_ALWAYS = 2;
inline constexpr uint32_t WQCFM_OPEN_EXISTING = 3;
inline constexpr uint32_t WQCFM_TRUNCATE_EXISTING = 4;

// The argument of the "SUB" medium's Duplicate: the window starts at base in
// the parent medium (the handle passed to Duplicate).
struct WQCFSubMediumArg {
  uint64_t base;
  const MediumDescriptor* parent;
};

// The three media.
const MediumDescriptor* WQCFM_FileMedium();
const MediumDescriptor* WQCFM_SubMedium();
const MediumDescriptor* WQCFM_StreamMedium();

// A "FILE" medium handle that owns fd (closed with the last handle), and the
// descriptor behind such a handle.
HRESULT WQCFM_FileFromDescriptor(int fd, void** out);
int WQCFM_FileDescriptor(void* handle);
