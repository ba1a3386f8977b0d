// The file wiper. One job per wipe: the file opened for writing without
// following links, a 1 MiB shared mapping filled with the pass's byte, and
// an event that every progress point passes through.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "container/wqwipe.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "wipe/wipe_internal.h"

namespace wqwipe {

namespace {
// Process-wide switch that OpenForWipe reads at each open, so a change affects later opens and
// leaves files that are already open as they are.
std::atomic<bool> g_refuseDirectIo{false};
}

void RefuseDirectIoForTests(bool refuse) { g_refuseDirectIo.store(refuse); }

// A preferred size of 131072 is over the limit and gives 4096, while 1536 passes, since no power
// of two is asked for. The result is nonzero on both paths, which ChunkBytes needs for its
// division.
uint32_t SectorSizeFor(uint32_t blockSize) {
  if (blockSize < 512 || blockSize > 65536 || blockSize % 512 != 0) {
    return 4096;
  }
  return blockSize;
}

uint32_t ChunkBytes(uint64_t offset, uint64_t size, uint32_t sectorSize) {
  // The offset must not lie past size, or the unsigned subtraction wraps. RunPasses keeps to this
  // by looping while offset < size.
  uint64_t left = size - offset;
  if (left >= WQWIPE_CHUNK_BYTES) {
    return WQWIPE_CHUNK_BYTES;
  }
  // With 5000 bytes left and 4096-byte sectors this is (5000 + 4095) / 4096 = 2 sectors, so 8192.
  // A sector size that does not divide the chunk can round past it, and the cap on the next line
  // keeps the write inside the job's buffer.
  uint64_t rounded = (left + sectorSize - 1) / sectorSize * sectorSize;
  return static_cast<uint32_t>(rounded < WQWIPE_CHUNK_BYTES ? rounded : WQWIPE_CHUNK_BYTES);
}

}  // namespace wqwipe

namespace {

// Callers return this directly after a failed call, so a mapping that comes out as S_OK is turned
// into E_FAIL and cannot pass for success.
HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

struct OpenRequest {
  const char* path;
  uint32_t buffered;
  uint64_t size;
  uint32_t blockSize;
};

// Opens a regular file for writing: never through a link at its end, never
// blocking on a FIFO, and never opening a device at all. Direct I/O first;
// file systems that refuse it (tmpfs) get buffered writes.
HRESULT OpenForWipe(void* context, int* fd) {
  auto* request = static_cast<OpenRequest*>(context);
  struct stat64 before;
  // lstat looks at the link itself, so a link is refused below. The inode and device found here
  // are compared later with what the open gave.
  if (lstat64(request->path, &before) != 0) {
    return ErrnoResult(errno);
  }
  if (S_ISLNK(before.st_mode)) {
    return ErrnoResult(ELOOP);
  }
  if (!S_ISREG(before.st_mode)) {
    return E_BAD_PATHNAME;
  }
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (wqwipe::g_refuseDirectIo.load()) {
    *fd = -1;
    errno = EINVAL;
  } else {
    *fd = open64(request->path, flags | O_DIRECT);
  }
  request->buffered = 0;
  // EINVAL alone leads to the buffered retry; after any other error, such as missing permission,
  // the open is not tried again.
  if (*fd < 0 && errno == EINVAL) {
    *fd = open64(request->path, flags);
    request->buffered = 1;
  }
  if (*fd < 0) {
    return ErrnoResult(errno);
  }
  struct stat64 opened;
  if (fstat64(*fd, &opened) != 0) {
    return ErrnoResult(errno);
  }
  // The path may have been replaced between the lstat and the open. The same inode on the same
  // device shows that the descriptor belongs to the file checked above.
  if (!S_ISREG(opened.st_mode) || opened.st_ino != before.st_ino || opened.st_dev != before.st_dev) {
    return E_BAD_PATHNAME;
  }
  fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  request->size = static_cast<uint64_t>(opened.st_size);
  request->blockSize = static_cast<uint32_t>(opened.st_blksize);
  return S_OK;
}

// A cancel comes from the job's own flag or from the caller's plain int32_t, which is read with an
// atomic builtin because another thread may set it. That integer must stay valid until the job
// ends.
bool CancelAsked(const WQWipeJob* job) {
  return job->cancelled.load() != 0 || (job->cancelFlag != nullptr && __atomic_load_n(job->cancelFlag, __ATOMIC_ACQUIRE) != 0);
}

// One progress point: waits for the event, then either records a cancel or calls the progress
// function, and sets the event again. The callback runs on the wiping thread, so a slow one holds
// up the wipe, and its record is valid only during the call.
void Report(WQWipeJob* job) {
  if (FAILED(WQSYNC_WaitEvent(job->event, WQ_INFINITE))) {
    return;
  }
  if (CancelAsked(job)) {
    // Copies a cancel from the caller's flag into the job, where RunPasses and RunJob look for it.
    // It stays set even if the caller clears the flag afterwards.
    job->cancelled.store(1);
    job->state.store(WQWIPE_STATE_CANCELLED);
  } else if (job->progress != nullptr) {
    WQWipeProgress record{job->state.load(),      job->result.load(), job->files[0].name, job->currentPass,
                          job->bytesDone.load(), job->totalBytes};
    job->progress(job->context, &record);
  }
  WQSYNC_SetEvent(job->event);
}

// Also takes the half-built job of a failed StartWipe, hence the null checks. No other thread may
// still be using the job.
void FreeJob(WQWipeJob* job) {
  if (job == nullptr) {
    return;
  }
  if (job->file != nullptr) {
    WQFS_CloseHandle(job->file);
  }
  WQSYNC_CloseEvent(job->event);
  free(job->path);
  free(job->files);
  if (job->buffer != nullptr) {
    munmap(job->buffer, WQWIPE_CHUNK_BYTES);
  }
  // The object was constructed inside a calloc block, so it is destroyed by hand and released with
  // free. The patterns lie in the same block and go with it.
  job->~WQWipeJob();
  free(job);
}

void CloseFile(WQWipeJob* job) {
  WQFS_CloseHandle(job->file);
  // Keeps FreeJob from closing the handle a second time.
  job->file = nullptr;
}

HRESULT WriteChunk(WQWipeJob* job, uint64_t offset, uint32_t bytes) {
  HRESULT hr = WQFS_SetFilePointer(job->file, static_cast<int64_t>(offset), 0, nullptr);
  uint32_t written = 0;
  while (SUCCEEDED(hr) && written < bytes) {
    uint32_t done = 0;
    hr = WQFS_WriteFile(job->file, job->buffer + written, bytes - written, &done);
    // The switch happens at most once per job: buffered is then 1, and a further EINVAL ends the
    // loop as an error. The refused call adds nothing to written, so the same range is tried
    // again.
    if (hr == WQHR_FromErrno(EINVAL) && job->buffered == 0) {
      // Some file systems open for direct I/O and then refuse its writes.
      int fd = -1;
      WQFS_GetHandleDescriptor(job->file, &fd);
      if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT) != 0) {
        return ErrnoResult(errno);
      }
      job->buffered = 1;
      hr = S_OK;
      continue;
    }
    // A successful write of zero bytes would otherwise repeat the loop forever.
    if (SUCCEEDED(hr) && done == 0) {
      hr = E_WRITE_FAULT;
    }
    written += done;
  }
  return hr;
}

// Buffered writes reach the disk pass by pass, not only the last pass.
HRESULT SyncPass(WQWipeJob* job) {
  // Direct writes bypass the page cache and need no sync here. The flag is read after the pass, so
  // a switch to buffered writes made by WriteChunk midway is covered in that same pass.
  if (job->buffered == 0) {
    return S_OK;
  }
  int fd = -1;
  WQFS_GetHandleDescriptor(job->file, &fd);
  return fdatasync(fd) == 0 ? S_OK : ErrnoResult(errno);
}

// The passes; S_OK when they all ran or a cancel stopped them.
HRESULT RunPasses(WQWipeJob* job) {
  const uint64_t size = job->files[0].size;
  for (uint32_t pass = 0; pass < job->patternCount; ++pass) {
    memset(job->buffer, job->patterns[pass], WQWIPE_CHUNK_BYTES);
    job->currentPass = pass;
    for (uint64_t offset = 0; offset < size; offset += WQWIPE_CHUNK_BYTES) {
      uint32_t chunk = wqwipe::ChunkBytes(offset, size, job->sectorSize);
      uint64_t left = size - offset;
      // Counts the file's real bytes and not the rounded write, so the sum can end exactly at
      // totalBytes: a 5000-byte file adds 5000 per pass although 8192 are written with 4096-byte
      // sectors.
      job->bytesDone.fetch_add(left < WQWIPE_CHUNK_BYTES ? left : WQWIPE_CHUNK_BYTES);
      HRESULT hr = WriteChunk(job, offset, chunk);
      if (FAILED(hr)) {
        return hr;
      }
      Report(job);
      if (job->cancelled.load() != 0) {
        return S_OK;
      }
    }
    HRESULT hr = SyncPass(job);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

void RunJob(WQWipeJob* job) {
  // This first progress point comes before any write, so a cancel that is already set leaves the
  // contents alone.
  Report(job);
  if (job->cancelled.load() != 0) {
    // Seen before the first write: the file is untouched.
    WQFS_FlushFile(job->file);
    CloseFile(job);
    // A cancel stops the overwriting but not a requested deletion; the result is then that of the
    // deletion.
    job->result.store(job->deleteAtEnd != 0 ? WQFS_DeleteFile(job->path) : E_CANCEL);
  } else {
    HRESULT wipe = RunPasses(job);
    if (FAILED(wipe)) {
      job->state.store(WQWIPE_STATE_FAILED);
      job->result.store(wipe);
      Report(job);
    }
    // The flush comes before the size change, because cutting the file to zero first would let the
    // system drop overwritten pages that had not reached the disk.
    HRESULT hr = WQFS_FlushFile(job->file);
    // The last chunk was rounded up to whole sectors; the file keeps its
    // length unless it goes.
    HRESULT sized = WQFS_SetFileSize(job->file, job->deleteAtEnd != 0 ? 0 : job->files[0].size);
    hr = FAILED(sized) ? sized : hr;
    CloseFile(job);
    if (job->deleteAtEnd != 0) {
      // Deleted even when a pass failed: the failure is still reported.
      hr = WQFS_DeleteFile(job->path);
      if (FAILED(hr)) {
        job->state.store(WQWIPE_STATE_FAILED);
        job->result.store(hr);
      }
    }
    // A failed pass or deletion has already set its result, which must stay. Otherwise the cleanup
    // decides, with positive success codes stored as S_OK.
    if (SUCCEEDED(wipe) && job->state.load() != WQWIPE_STATE_FAILED) {
      job->result.store(hr > 0 ? S_OK : hr);
      job->state.store(SUCCEEDED(hr) ? WQWIPE_STATE_FINISHED : WQWIPE_STATE_FAILED);
    }
  }
  // After a cancel during the passes, the cleanup above may have set the state to FINISHED. The
  // cancelled flag is still 1, so this last report sets CANCELLED again.
  Report(job);
}

void* Worker(void* argument) {
  auto* job = static_cast<WQWipeJob*>(argument);
  RunJob(job);
  // Nobody else holds a detached job, so the worker frees it. A joinable one is left for
  // WQWIPE_CloseWipe.
  if (job->detached != 0) {
    FreeJob(job);
  }
  return nullptr;
}

struct StartArgs {
  const wchar_t* path;
  const uint8_t* patterns;
  uint32_t patternCount;
  WQWipeProgressFn progress;
  void* context;
  uint32_t sectorSize;
  int32_t threaded;
  int32_t* cancelFlag;
  int32_t deleteFile;
  int32_t detached;
  WQWipeJob** job;
};

// Copies the patterns and the path, so the caller's buffers may go once the start call returns;
// the context and the cancel flag are kept as pointers. The job is stored in out before the later
// allocations, so that on their failure StartWipe can free it.
HRESULT NewJob(const StartArgs& a, WQWipeJob** out) {
  void* block = calloc(1, sizeof(WQWipeJob) + a.patternCount);
  if (block == nullptr) {
    return E_OUTOFMEMORY;
  }
  auto* job = new (block) WQWipeJob{};
  job->patterns = static_cast<uint8_t*>(block) + sizeof(WQWipeJob);
  memcpy(job->patterns, a.patterns, a.patternCount);
  job->patternCount = a.patternCount;
  job->progress = a.progress;
  job->context = a.context;
  job->cancelFlag = a.cancelFlag;
  job->deleteAtEnd = a.deleteFile != 0 ? 1 : 0;
  job->detached = a.detached != 0 ? 1 : 0;
  job->threaded = a.threaded != 0 ? 1 : 0;
  job->fileCount = 1;
  *out = job;
  job->path = wcsdup(a.path);
  job->files = static_cast<WQWipeFileRecord*>(calloc(1, sizeof(WQWipeFileRecord)));
  if (job->path == nullptr || job->files == nullptr) {
    return E_OUTOFMEMORY;
  }
  return WQSYNC_CreateEvent(nullptr, 1, 1, nullptr, &job->event);
}

HRESULT OpenJobFile(WQWipeJob* job, uint32_t sectorSize) {
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(job->path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  OpenRequest request{narrow, 0, 0, 0};
  hr = WQFS_CreateFileFromCallback(OpenForWipe, &request, &job->file);
  free(narrow);
  if (FAILED(hr)) {
    return hr;
  }
  job->buffered = request.buffered;
  // A sector size of 0 means that the file system's preferred block size decides.
  job->sectorSize = sectorSize != 0 ? sectorSize : wqwipe::SectorSizeFor(request.blockSize);
  job->files[0].size = request.size;
  job->totalBytes = static_cast<uint64_t>(job->patternCount) * request.size;
  return S_OK;
}

HRESULT StartWipe(const StartArgs& a) {
  // A job handle or a detached run makes sense only with a worker thread. Without one the job is
  // finished and freed before the call returns.
  if (((a.job != nullptr || a.detached != 0) && a.threaded == 0) || a.path == nullptr || a.patterns == nullptr ||
      a.patternCount == 0) {
    return E_INVALIDARG;
  }
  WQWipeJob* job = nullptr;
  HRESULT hr = NewJob(a, &job);
  if (SUCCEEDED(hr)) {
    hr = OpenJobFile(job, a.sectorSize);
  }
  if (SUCCEEDED(hr)) {
    // A mapping starts on a page boundary, which meets the buffer alignment that direct I/O asks
    // for; plain malloc memory would not promise that.
    void* mapped = mmap(nullptr, WQWIPE_CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      hr = ErrnoResult(errno);
    } else {
      job->buffer = static_cast<uint8_t*>(mapped);
    }
  }
  if (FAILED(hr)) {
    FreeJob(job);
    return hr;
  }
  if (a.threaded == 0) {
    RunJob(job);
    hr = job->result.load();
    FreeJob(job);
    return hr;
  }
  // A joinable worker nobody could join would stay behind with its job.
  const bool detached = a.job == nullptr || a.detached != 0;
  // Set before the thread starts, because Worker reads it to decide who frees the job.
  job->detached = detached ? 1 : 0;
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err == 0 && detached) {
    err = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  pthread_t worker{};
  if (err == 0) {
    err = pthread_create(&worker, &attributes, Worker, job);
    pthread_attr_destroy(&attributes);
  }
  if (err != 0) {
    FreeJob(job);
    // The pthread calls return their error code and do not set errno, so err is what gets mapped.
    return ErrnoResult(err);
  }
  // A detached job may be gone already; only a joinable one is still ours.
  if (!detached) {
    job->worker = worker;
    *a.job = job;
  }
  return S_OK;
}

// Joining a thread twice is undefined, so joined records the first time: WQWIPE_CancelWipe
// followed by WQWIPE_CloseWipe waits once.
void Join(WQWipeJob* job) {
  if (job->threaded != 0 && job->detached == 0 && job->joined == 0) {
    pthread_join(job->worker, nullptr);
    job->joined = 1;
  }
}

// A path that cannot be converted or examined counts as neither a link nor a directory.
bool IsLink(const wchar_t* path, bool* isDirectory) {
  char* narrow = nullptr;
  *isDirectory = false;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return false;
  }
  struct stat64 st;
  bool link = false;
  if (lstat64(narrow, &st) == 0) {
    link = S_ISLNK(st.st_mode);
    *isDirectory = S_ISDIR(st.st_mode);
  }
  free(narrow);
  return link;
}

bool IsRegular(const wchar_t* path) {
  char* narrow = nullptr;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return false;
  }
  struct stat64 st;
  bool regular = lstat64(narrow, &st) == 0 && S_ISREG(st.st_mode);
  free(narrow);
  return regular;
}

// Running out of entries is the normal end, and a pattern that matches nothing is no failure
// either.
bool EnumerationEndedWell(HRESULT hr) { return hr == E_NO_MORE_FILES || hr == E_FILE_NOT_FOUND; }

bool IsDots(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

// Calls visit with the full path of each entry of folder matching pattern.
template <typename Visit>
uint32_t ForEachEntry(const wchar_t* folder, const wchar_t* pattern, Visit visit) {
  WQFsFind* find = nullptr;
  wchar_t* name = nullptr;
  uint32_t failed = 0;
  HRESULT hr = WQFS_FindFirstFile(folder, pattern, &find, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
  while (SUCCEEDED(hr)) {
    if (!IsDots(name)) {
      wchar_t* full = nullptr;
      if (FAILED(WQPATH_Combine(folder, name, &full))) {
        failed = 1;
      } else {
        // One failed entry marks the whole run as failed but does not stop the others from being
        // visited.
        failed |= visit(full);
        free(full);
      }
    }
    free(name);
    name = nullptr;
    hr = WQFS_FindNextFile(find, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  WQFS_FindClose(find);
  return EnumerationEndedWell(hr) ? failed : 1;
}

}  // namespace

HRESULT WQWIPE_WipeFile(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                        WQWipeProgressFn progress, void* context, int32_t threaded, int32_t* cancelFlag,
                        WQWipeJob** job, int32_t deleteFile) {
  return StartWipe({path, patterns, patternCount, progress, context, 0, threaded, cancelFlag, deleteFile, 0, job});
}

HRESULT WQWIPE_WipeFileDetached(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                                WQWipeProgressFn progress, void* context, int32_t* cancelFlag,
                                int32_t deleteFile) {
  // No job handle comes back, so the cancel flag is the one way to stop this wipe. It and the
  // context must outlive the worker.
  return StartWipe({path, patterns, patternCount, progress, context, 0, 1, cancelFlag, deleteFile, 1, nullptr});
}

HRESULT WQWIPE_WipeFileWithSectorSize(const wchar_t* path, const uint8_t* patterns, uint32_t patternCount,
                                      WQWipeProgressFn progress, void* context, uint32_t sectorSize,
                                      int32_t* cancelFlag, int32_t deleteFile) {
  return StartWipe(
      {path, patterns, patternCount, progress, context, sectorSize, 0, cancelFlag, deleteFile, 0, nullptr});
}

HRESULT WQWIPE_GetWipeSize(const wchar_t* path, uint32_t patternCount, int32_t threaded, int32_t* cancelFlag,
                           uint64_t* total) {
  if (path == nullptr || total == nullptr) {
    return E_INVALIDARG;
  }
  if (threaded != 0 && cancelFlag != nullptr && __atomic_load_n(cancelFlag, __ATOMIC_ACQUIRE) != 0) {
    return E_CANCEL;
  }
  // A run without a thread starts by clearing an old cancel, while a threaded one takes a set flag
  // as a cancel above.
  if (threaded == 0 && cancelFlag != nullptr) {
    __atomic_store_n(cancelFlag, 0, __ATOMIC_RELEASE);
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat64 st;
  int rc = lstat64(narrow, &st);
  // Saved at once, since free may change errno.
  int err = errno;
  free(narrow);
  if (rc != 0) {
    return ErrnoResult(err);
  }
  if (S_ISLNK(st.st_mode)) {
    return ErrnoResult(ELOOP);
  }
  if (!S_ISREG(st.st_mode)) {
    return E_BAD_PATHNAME;
  }
  *total = static_cast<uint64_t>(patternCount) * static_cast<uint64_t>(st.st_size);
  return S_OK;
}

HRESULT WQWIPE_CancelWipe(WQWipeJob* job) {
  if (job == nullptr) {
    return E_INVALIDARG;
  }
  // A second cancel, or one after the job has ended, changes nothing and gives S_FALSE.
  if (job->cancelled.load() != 0 || job->state.load() != WQWIPE_STATE_RUNNING) {
    return S_FALSE;
  }
  // Waits for the worker to end, so a progress callback on that worker must not call this. The job
  // stays allocated until WQWIPE_CloseWipe.
  job->cancelled.store(1);
  Join(job);
  return S_OK;
}

HRESULT WQWIPE_CloseWipe(WQWipeJob* job) {
  if (job == nullptr) {
    return S_OK;
  }
  if (job->state.load() == WQWIPE_STATE_RUNNING && job->cancelled.load() == 0) {
    job->cancelled.store(1);
  }
  Join(job);
  FreeJob(job);
  return S_OK;
}

HRESULT WQWIPE_WaitJobEvent(WQWipeJob* job) {
  return job == nullptr ? E_INVALIDARG : WQSYNC_WaitEvent(job->event, WQ_INFINITE);
}

HRESULT WQWIPE_SignalJobEvent(WQWipeJob* job) { return job == nullptr ? E_INVALIDARG : WQSYNC_SetEvent(job->event); }

// The default is a single pass of zero bytes. The array comes from calloc, and the caller releases
// it with free.
HRESULT WQWIPE_DefaultPatterns(uint8_t** patterns, uint32_t* count) {
  if (patterns == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *patterns = static_cast<uint8_t*>(calloc(1, 1));
  if (*patterns == nullptr) {
    return E_OUTOFMEMORY;
  }
  *count = 1;
  return S_OK;
}

uint32_t WQWIPE_WipeFolder(const wchar_t* folder, int32_t removeFolder, const uint8_t* patterns,
                           uint32_t patternCount, const wchar_t* filePattern) {
  if (folder == nullptr || filePattern == nullptr) {
    return 1;
  }
  bool isDirectory = false;
  // A link to a folder is not the folder to wipe.
  if (IsLink(folder, &isDirectory) || !isDirectory) {
    return 1;
  }
  // Subfolders go first and are removed themselves, whatever removeFolder says for the top folder.
  // The file pattern does not filter them; it applies to the files inside.
  uint32_t failed = ForEachEntry(folder, L"*", [&](const wchar_t* path) -> uint32_t {
    bool directory = false;
    if (IsLink(path, &directory) || !directory) {
      return 0;
    }
    return WQWIPE_WipeFolder(path, 1, patterns, patternCount, filePattern);
  });
  failed |= ForEachEntry(folder, filePattern, [&](const wchar_t* path) -> uint32_t {
    bool directory = false;
    if (IsLink(path, &directory)) {
      // Only the link goes; what it points at is not ours to wipe.
      return FAILED(WQFS_DeleteFile(path)) ? 1 : 0;
    }
    if (directory) {
      return 0;
    }
    // Devices and FIFOs keep their attributes. The wipe below refuses them, after which they are
    // just deleted and counted as failed.
    if (IsRegular(path)) {
      WQFS_SetFileAttributes(path, WQFS_ATTR_NORMAL);
    }
    if (SUCCEEDED(WQWIPE_WipeFileWithSectorSize(path, patterns, patternCount, nullptr, nullptr, 0, nullptr, 1))) {
      return 0;
    }
    // The file is deleted even though it could not be wiped, and the 1 tells the caller that its
    // contents may not have been overwritten.
    WQFS_DeleteFile(path);
    return 1;
  });
  if (removeFolder != 0 && FAILED(WQFS_RemoveDirectory(folder))) {
    failed = 1;
  }
  return failed;
}

HRESULT WQWIPE_WipeAndDelete(const wchar_t* path) {
  static const uint8_t kZero = 0;
  return WQWIPE_WipeFile(path, &kZero, 1, nullptr, nullptr, 0, nullptr, nullptr, 1);
}
