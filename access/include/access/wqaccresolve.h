// Finding an access file by name (and id) in the places the policies and
// the caller name, in an order that depends on whether the access-file
// folders answer; folders that timed out are left alone for 15 seconds.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iAccessFile;

// Resolver flags beyond those of wqaccfolders.h.
enum : uint32_t {
  eWQResolve_NoFailureReport = 0x00040000,
  eWQResolve_NoCacheUpdate = 0x00200000,
  eWQResolve_PathOnly = 0x00400000,
  eWQResolve_SourcesOnly = 0x00800000,
  eWQResolve_LocalFirst = 0x01000000,
  eWQResolve_NoDelayedLoad = 0x02000000,
  eWQResolve_SkipAvailabilityCheck = 0x04000000,
};

// Places a caller hands in.
enum : uint32_t {
  eWQAFSource_None = 0,
  eWQAFSource_Folder = 1,
  eWQAFSource_StorageHandle = 4,
  eWQAFSource_List = 16,
  eWQAFSource_ContainerStorage = 32,
  eWQAFSource_StorageCallback = 64,
  eWQAFSource_Unsupported = 128,
};

// Kind 64: returns a container storage with a reference (opaque here; see
// wqacccache.h), or none.
typedef void* (*WQAFStorageCallback)(void* user);

struct WQAccessFileSource {
  uint32_t kind;
  // kind 1: folder path; 16: array ended by kind 0; 32: container storage;
  // 64: a WQAFStorageCallback
  const void* value;
  uint32_t flags;     // only eWQResolve_NoCacheUpdate is read
  void* user;
  void (*release)(void* user, void* object);
};

// Registry key (under the user's product key) of the folder failure stamps.
inline constexpr const wchar_t* WQACC_FAILURE_STAMP_KEY = L"LastAccessFileLoadFailure";

// file and path optional; without file the loaded file is released.
HRESULT WQACC_ResolveAccessFile(const wchar_t* name, const uint8_t* expectedId, uint32_t flags, void* userToken,
                                const void* sources, uint32_t sourceKind, iAccessFile** file, WQBstr* path);
// A recent failure stamp (under 15 s, not in the future) makes the folder
// unavailable without a probe; a probe's outcome deletes or sets the stamp
// (unless noStamp).
int32_t WQACC_IsAccessFileFolderAvailable(const wchar_t* folder, int32_t probe, uint32_t timeoutMs, void* userToken,
                                          int32_t noStamp);
HRESULT WQACC_LoadAccessFileFromSource(const WQAccessFileSource* source, const wchar_t* name,
                                       const uint8_t* expectedId, uint32_t flags, iAccessFile** file, WQBstr* path);
// 7000 ms, or 1000 times the machine's Specials/Special10 when set.
uint32_t WQACC_GetProbeTimeout();

// The report of a failed resolution: the name, the result's text, the
// access-file folders, the cache folders and the personal folder (a new
// string the caller frees).
HRESULT WQACC_FormatResolveFailure(const wchar_t* name, HRESULT result, wchar_t** text);
// Hands the report to the installed hook; without one it goes nowhere.
void WQACC_ReportResolveFailure(const wchar_t* name, HRESULT result);
typedef void (*WQResolveFailureHook)(const wchar_t* name, HRESULT result, const wchar_t* report);
void WQACC_SetResolveFailureHook(WQResolveFailureHook hook);

// A deep copy of a caller's place: folder and unsupported texts copied as
// counted strings, lists element by element, container storages with a
// reference more (through the installed storage services), other values as
// they are. On failure nothing is left allocated.
HRESULT WQACC_CopySource(const WQAccessFileSource* source, WQAccessFileSource* copy);
// Frees a copy made by WQACC_CopySource and empties it.
void WQACC_FreeSource(WQAccessFileSource* copy);
