// Access files kept in web stores: folders of a cloud document library named
// by an "https://" address in the access-file folder list. The web layer
// above this one installs the services at start-up; until it does, no
// location is a web store.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/wqtypes.h"

struct iAccessFile;

// A store is an opaque object of the web layer carrying one reference, given
// back with release.
struct WQACCWebStoreServices {
  int32_t (*isWebStoreLocation)(const wchar_t* location);
  // Finds or makes the store of the location and connects it; the time-out
  // in ms bounds each request (0: the request object's default).
  HRESULT (*connect)(const wchar_t* location, uint32_t timeoutMs, void** store);
  // 1 when the store holds the name.
  int32_t (*holds)(void* store, const wchar_t* name);
  HRESULT (*modifiedTime)(void* store, const wchar_t* name, WQFileTime* time);
  // The named file loaded as an access file with that origin and the
  // store's address of the name as its source path.
  HRESULT (*load)(void* store, const wchar_t* name, uint32_t timeoutMs, uint32_t origin, iAccessFile** file);
  // To a new file at the local path (replacing one that is there).
  HRESULT (*download)(void* store, const wchar_t* name, const wchar_t* localPath);
  HRESULT (*upload)(void* store, const wchar_t* name, const wchar_t* localPath);
  void (*release)(void* store);
  // Told once per location and process when a store cannot be reached, so
  // that the host can say so (optional).
  void (*unreachable)(const wchar_t* location, HRESULT result);
};

// NULL removes them.
void WQACC_SetWebStoreServices(const WQACCWebStoreServices* services);
// 0 without services.
int32_t WQACC_IsWebStoreLocation(const wchar_t* location);
// Tells the host (once per location and process) that the store is out of
// reach, as a failed connection does; for a store held out by a recent
// failure, which is not asked again.
void WQACC_ReportWebStoreUnreachable(const wchar_t* location, HRESULT result);
// The address of a name in a web store: the location and the name joined
// with one '/'.
HRESULT WQACC_WebStoreAddress(const wchar_t* location, const wchar_t* name, WQBstr* address);

// A connected web store, released when it goes.
class WQACCWebStore {
 public:
  WQACCWebStore() = default;
  ~WQACCWebStore();
  WQACCWebStore(const WQACCWebStore&) = delete;
  WQACCWebStore& operator=(const WQACCWebStore&) = delete;

  // E_NOTIMPL without services; the connection's failure otherwise, which
  // the host hears of once per location.
  HRESULT Connect(const wchar_t* location, uint32_t timeoutMs);
  bool Holds(const wchar_t* name) const;
  HRESULT ModifiedTime(const wchar_t* name, WQFileTime* time) const;
  HRESULT Load(const wchar_t* name, uint32_t timeoutMs, uint32_t origin, iAccessFile** file) const;
  // Into a private folder first, then copied over the local path the way
  // local copies are made (a new file renamed over the old one).
  HRESULT Download(const wchar_t* name, const wchar_t* localPath) const;
  // Straight to a path of a folder the caller made for it.
  HRESULT DownloadRaw(const wchar_t* name, const wchar_t* localPath) const;
  HRESULT Upload(const wchar_t* name, const wchar_t* localPath) const;

 private:
  void* store_ = nullptr;
};

// A new folder of our own (mkdtemp, 0700) in the temporary folder, removed
// with what it holds when it goes.
class WQACCPrivateFolder {
 public:
  WQACCPrivateFolder();
  ~WQACCPrivateFolder();
  WQACCPrivateFolder(const WQACCPrivateFolder&) = delete;
  WQACCPrivateFolder& operator=(const WQACCPrivateFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::wstring Entry(const wchar_t* name) const { return path_ + L"/" + name; }

 private:
  std::wstring path_;
};

// Loads the named file of the web store at location (origin 4); the path
// (optional) receives its address. E_FILE_NOT_FOUND also for a file of
// another id than expectedId (optional).
HRESULT WQACC_LoadAccessFileFromWebStore(const wchar_t* location, const wchar_t* name, uint32_t timeoutMs,
                                         const uint8_t* expectedId, iAccessFile** file, WQBstr* path);
