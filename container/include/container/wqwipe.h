// The file wiper: overwrites a file's bytes in place, one pass per pattern
// byte, through direct I/O in 1 MiB chunks (buffered writes and a data sync
// per pass where the file system refuses direct I/O), and optionally deletes
// it afterwards, so that plaintext once written to a temporary file does not
// stay on disk. A wipe can report progress, be cancelled and run on a worker
// thread of its own. Symbolic links are never followed, and only regular
// files are wiped.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/wqevent.h"
#include "foundation/wqfs.h"
#include "foundation/wqresult.h"

enum : uint32_t {
  WQWIPE_STATE_RUNNING = 0,
  WQWIPE_STATE_FINISHED = 1,
  WQWIPE_STATE_CANCELLED = 2,
  WQWIPE_STATE_FAILED = 3,
};

constexpr uint32_t WQWIPE_CHUNK_BYTES = 1u << 20;
constexpr uint32_t WQWIPE_NAME_CHARS = 296;

struct WQWipeFileRecord {
  uint64_t size;
  wchar_t name[WQWIPE_NAME_CHARS];
};

// Handed to the progress callback on the thread that runs the wipe.
struct WQWipeProgress {
  uint32_t state;
  HRESULT result;
  const wchar_t* fileName;  // empty for the single file
  uint32_t currentPass;
  uint64_t bytesDone;
  uint64_t totalBytes;
};

typedef void (*WQWipeProgressFn)(void* context, const WQWipeProgress* progress);

// One wipe. The caller of a joinable wipe may read state and result and ends
// it with WQWIPE_CloseWipe; a detached job belongs to its worker.
struct WQWipeJob {
  std::atomic<uint32_t> state;
  std::atomic<HRESULT> result;
  WQFsHandle* file;
  wchar_t* path;
  uint64_t totalBytes;
  std::atomic<uint64_t> bytesDone;  // file bytes, without the rounding of the last chunk
  uint32_t currentFile;
  uint32_t fileCount;
  WQWipeFileRecord* files;
  WQWipeProgressFn progress;
  void* context;
  pthread_t worker;
  WQEvent* event;  // manual reset; every progress point waits on it and sets it again
  std::atomic<uint32_t> cancelled;
  int32_t* cancelFlag;  // the caller's; non-zero asks the job to stop
  uint32_t deleteAtEnd;
  uint32_t detached;
  uint32_t sectorSize;
  uint8_t* buffer;  // WQWIPE_CHUNK_BYTES, shared anonymous mapping
  uint32_t currentPass;
  uint32_t patternCount;
  uint8_t* patterns;  // patternCount bytes, allocated behind the record
  // Not in the record's published order: bookkeeping of this implementation.
  uint32_t threaded;
  uint32_t joined;
  uint32_t buffered;  // direct I/O was refused
};

// Wipes path with one pass per pattern byte; the sector size comes from the
// file system. With threaded the wipe runs on a joinable worker whose job is
// handed out through job (without job, the worker is detached and frees
// itself). Otherwise the wipe's result is returned. With deleteFile the file
// is truncated and deleted afterwards, also when a pass failed (the failure
// is still the result).
HRESULT WQWIPE_WipeFile(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                        WQWipeProgressFn progress, void* context, int32_t threaded, int32_t* cancelFlag,
                        WQWipeJob** job, int32_t deleteFile);
// Always on a detached worker; S_OK once the worker runs.
HRESULT WQWIPE_WipeFileDetached(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                                WQWipeProgressFn progress, void* context, int32_t* cancelFlag,
                                int32_t deleteFile);
// Always synchronous; a non-zero sector size is used as given.
HRESULT WQWIPE_WipeFileWithSectorSize(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                                      WQWipeProgressFn progress, void* context, uint32_t sectorSize,
                                      int32_t* cancelFlag, int32_t deleteFile);
// patternCount x the file's size. Unthreaded, the caller's cancel flag is
// cleared; threaded with the flag already set, E_CANCEL.
HRESULT WQWIPE_GetWipeSize(const wchar_t* path, uint32_t patternCount, int32_t threaded, int32_t* cancelFlag,
                           uint64_t* total);
// Asks the job to stop and waits for its worker; S_FALSE when the job was
// already cancelled or has ended.
HRESULT WQWIPE_CancelWipe(WQWipeJob* job);
// Cancels a running job, waits for its worker and frees the job. NULL is
// accepted.
HRESULT WQWIPE_CloseWipe(WQWipeJob* job);
HRESULT WQWIPE_WaitJobEvent(WQWipeJob* job);
HRESULT WQWIPE_SignalJobEvent(WQWipeJob* job);
// A new list (free()) of one zero byte.
HRESULT WQWIPE_DefaultPatterns(uint8_t** patterns, uint32_t* count);
// Wipes and deletes the files of a folder tree whose names match
// filePattern, recursing into sub-folders (which are removed), and with
// removeFolder removes the folder itself. Links are removed, never followed.
// 0 when everything went well, 1 when anything failed.
uint32_t WQWIPE_WipeFolder(const wchar_t* folder, int32_t removeFolder, const uint8_t* patterns,
                           uint32_t patternCount, const wchar_t* filePattern);

// One pass of zero bytes, then deletion: what the compound-file layer's file
// streams use when they delete on release.
HRESULT WQWIPE_WipeAndDelete(const wchar_t* path);
