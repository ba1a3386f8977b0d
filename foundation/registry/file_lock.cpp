// Shared files opened under flock, read whole and replaced whole.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqproc.h"
#include "foundation/wqtime.h"
#include "files/replace_writer.h"
#include "seams.h"
#include "system/errno_result.h"

namespace {

// How often an opener starts again when the path was replaced while it
// waited for the lock. Each start again means another process saved the
// file meanwhile, and with many writers one opener can wait out dozens of
// saves; the bound only stops a path that is replaced for ever.
constexpr int kOpenAttempts = 4096;

// How long the process waits for locks that other processes hold, all
// waits together. Any user who can read a shared file can lock it, so the
// wait must end; and since one user can lock many files (or one file against
// both a shared and an exclusive lock), the bound is one for the process.
std::atomic<uint32_t> g_lockWaitMs{5000};

using wqseam::g_waitHook;
using wqseam::g_write;

uint64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The time during which some thread of the process waited for a lock;
// threads that wait at the same time spend it once.
class WaitBudget {
 public:
  // What is left of boundMs, in whole milliseconds.
  uint32_t LeftMs(uint32_t boundMs) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t spent = m_spentNs + (m_waiters > 0 ? NowNs() - m_sinceNs : 0);
    const uint64_t bound = uint64_t{boundMs} * 1000000u;
    return spent >= bound ? 0 : static_cast<uint32_t>((bound - spent) / 1000000u);
  }
  void Begin() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_waiters++ == 0) {
      m_sinceNs = NowNs();
    }
  }
  void End() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (--m_waiters == 0) {
      m_spentNs += NowNs() - m_sinceNs;
    }
  }
  void Restart() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_spentNs = 0;
    m_refundedNs = 0;
    m_sinceNs = NowNs();
  }
  // Gives back a wait that ended after it was spent, up to kRefundsPerBound
  // whole bounds in the process's life, so that a file saved again and again
  // while someone holds it still ends the wait; false when nothing is left.
  bool Refund(uint64_t ns, uint32_t boundMs) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t cap = uint64_t{boundMs} * 1000000u * kRefundsPerBound;
    if (m_refundedNs + ns > cap) {
      return false;
    }
    m_refundedNs += ns;
    m_spentNs -= std::min(ns, m_spentNs);
    return true;
  }

 private:
  std::mutex m_mutex;
  static constexpr uint64_t kRefundsPerBound = 11;
  uint64_t m_spentNs = 0;
  uint64_t m_refundedNs = 0;
  uint64_t m_sinceNs = 0;
  uint32_t m_waiters = 0;
};

WaitBudget& ProcessWaits() {
  static WaitBudget* budget = new WaitBudget;  // never destroyed: used until the process ends
  return *budget;
}

// The last path converted and the code set it was converted for: the
// registry opens its few files again and again, and a conversion opens an
// iconv descriptor each time. Kept in place, not on the heap, so that no
// operation seems to leave blocks behind; longer paths are not kept.
class LastConversion {
 public:
  // A new copy of path's form in codeset when it is the one kept; NULL
  // otherwise.
  char* Find(const wchar_t* path, const char* codeset) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_wide[0] == L'\0' || wcscmp(m_wide, path) != 0 || strcmp(m_codeset, codeset) != 0) {
      return nullptr;
    }
    return strdup(m_narrow);
  }
  void Keep(const wchar_t* path, const char* codeset, const char* narrow) {
    const size_t wide = wcslen(path);
    const size_t set = strlen(codeset);
    const size_t length = strlen(narrow);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (wide == 0 || wide >= kWide || set >= kCodeset || length >= kNarrow) {
      m_wide[0] = L'\0';
      return;
    }
    wmemcpy(m_wide, path, wide + 1);
    memcpy(m_codeset, codeset, set + 1);
    memcpy(m_narrow, narrow, length + 1);
  }

 private:
  static constexpr size_t kWide = 1024;
  static constexpr size_t kCodeset = 64;
  static constexpr size_t kNarrow = 4096;
  std::mutex m_mutex;
  wchar_t m_wide[kWide] = {};
  char m_codeset[kCodeset] = {};
  char m_narrow[kNarrow] = {};
};

static_assert(std::is_trivially_destructible_v<LastConversion>, "used until the process ends");

LastConversion& LastPath() {
  static LastConversion last;
  return last;
}

class LocalePath {
 public:
  ~LocalePath() { free(m_path); }
  HRESULT Set(const wchar_t* path) {
    const char* codeset = nl_langinfo(CODESET);
    m_path = LastPath().Find(path, codeset);
    if (m_path != nullptr) {
      return S_OK;
    }
    HRESULT hr = WQSTR_WideToLocale(path, &m_path);
    if (SUCCEEDED(hr)) {
      LastPath().Keep(path, codeset, m_path);
    }
    return hr;
  }
  const char* Get() const { return m_path; }

 private:
  char* m_path = nullptr;
};

WQFileStamp StampOf(const struct stat& st) {
  WQFileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedSeconds = st.st_mtim.tv_sec;
  stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
  stamp.changedSeconds = st.st_ctim.tv_sec;
  stamp.changedNanoseconds = st.st_ctim.tv_nsec;
  return stamp;
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void WakeOnly(int) {}

// The signal that ends a bounded wait: its handler does nothing and is set
// without SA_RESTART, so a blocked flock returns EINTR.
int WakeSignal() {
  static const int wake = [] {
    const int signal = SIGRTMIN + 3;
    struct sigaction action {};
    action.sa_handler = WakeOnly;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    return signal;
  }();
  return wake;
}

bool Passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// flock that waits at most waitMs; EWOULDBLOCK when the lock did not come.
// The wait blocks in the kernel like any other (so a waiter still gets the
// file as soon as it is let go), and a timer of this thread only interrupts
// it; the timer repeats, since its first signal may come just before the
// wait begins. The time waited counts against the process's bound; *waitedNs
// is what it added.
int FlockWithin(int fd, int operation, uint32_t waitMs, uint64_t* waitedNs) {
  *waitedNs = 0;
  if (FlockRetrying(fd, operation | LOCK_NB) == 0) {
    return 0;
  }
  if (errno != EWOULDBLOCK || waitMs == 0) {
    return -1;
  }
  if (void (*hook)(int) = g_waitHook.load()) {
    hook(fd);
  }
  const int wake = WakeSignal();
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = wake;
  event._sigev_un._tid = gettid();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    return -1;
  }
  const uint64_t began = NowNs();
  ProcessWaits().Begin();
  sigset_t wakeSet;
  sigset_t previous;
  sigemptyset(&wakeSet);
  sigaddset(&wakeSet, wake);
  pthread_sigmask(SIG_UNBLOCK, &wakeSet, &previous);
  timespec deadline{};
  (void)WQTIME_MonotonicDeadlineFromNow(waitMs, &deadline);
  itimerspec when{};
  when.it_value.tv_sec = waitMs / 1000;
  when.it_value.tv_nsec = static_cast<long>(waitMs % 1000) * 1000000L;
  when.it_interval.tv_nsec = 50 * 1000000L;
  int rc = timer_settime(timer, 0, &when, nullptr);
  if (rc == 0) {
    for (;;) {
      rc = flock(fd, operation);
      if (rc == 0 || errno != EINTR) {
        break;
      }
      if (Passed(deadline)) {
        errno = EWOULDBLOCK;
        break;
      }
    }
  }
  const int saved = errno;
  ProcessWaits().End();
  *waitedNs = NowNs() - began;
  timer_delete(timer);  // takes back a signal still pending
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return rc;
}

// Files whose lock another process kept past a whole wait of this process.
// A later opener of the same file tries once instead of waiting again, so a
// command that reads a held file many times waits once, not each time.
class HeldFiles {
 public:
  bool Contains(const struct stat& st, bool exclusive) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::find(m_files.begin(), m_files.end(), Key{st.st_dev, st.st_ino, exclusive}) != m_files.end();
  }
  void Add(const struct stat& st, bool exclusive) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const Key key{st.st_dev, st.st_ino, exclusive};
    if (std::find(m_files.begin(), m_files.end(), key) == m_files.end()) {
      m_files.push_back(key);
    }
  }
  // An exclusive lock that came says a shared one would come too.
  void Remove(const struct stat& st, bool exclusive) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_files.erase(std::remove_if(m_files.begin(), m_files.end(),
                                 [&](const Key& k) {
                                   return k.device == st.st_dev && k.inode == st.st_ino &&
                                          (exclusive || !k.exclusive);
                                 }),
                  m_files.end());
  }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    bool exclusive;
    bool operator==(const Key& other) const {
      return device == other.device && inode == other.inode && exclusive == other.exclusive;
    }
  };
  std::mutex m_mutex;
  std::vector<Key> m_files;
};

HeldFiles& FilesHeldByOthers() {
  static HeldFiles* held = new HeldFiles;  // never destroyed: used until the process ends
  return *held;
}

// Another process saved the file at path since before: the path names
// another file now (or none), or the file's size or modification time
// changed. A user who may only read the file can lock it but never do this.
// Without a path (a folder or a log the caller holds open) there is no
// telling.
bool SavedSince(int fd, const char* path, const struct stat& before) {
  struct stat opened;
  struct stat named;
  if (path == nullptr || fstat(fd, &opened) != 0) {
    return false;
  }
  if (stat(path, &named) != 0) {
    return errno == ENOENT;  // gone: replaced or removed; any other failure tells nothing
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return true;
  }
  return opened.st_size != before.st_size || opened.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         opened.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// Takes the lock, waiting at most what is left of the process's lock wait
// (not at all for a file already found held); EWOULDBLOCK when it did not
// come. The bound is for locks held without end, so a wait during which
// another process saved the file (*saved set: its holders make progress,
// however many queue before this one) is given back, and the file is not
// counted as held.
// st is the descriptor's status from before the wait.
int FlockFile(int fd, bool exclusive, const char* path, const struct stat& st, bool* saved) {
  *saved = false;
  const uint32_t wait =
      FilesHeldByOthers().Contains(st, exclusive) ? 0 : ProcessWaits().LeftMs(g_lockWaitMs.load());
  uint64_t waitedNs = 0;
  const int rc = FlockWithin(fd, exclusive ? LOCK_EX : LOCK_SH, wait, &waitedNs);
  const int error = errno;
  if (waitedNs > 0 && SavedSince(fd, path, st) && ProcessWaits().Refund(waitedNs, g_lockWaitMs.load())) {
    *saved = true;
  }
  if (rc != 0) {
    if (error == EWOULDBLOCK && !*saved) {
      FilesHeldByOthers().Add(st, exclusive);
    }
    errno = error;
    return -1;
  }
  FilesHeldByOthers().Remove(st, exclusive);
  return 0;
}

// The descriptor of status opened (a descriptor's device and inode never
// change) still stands for the file at the path.
bool StillAtPath(const struct stat& opened, const char* path) {
  struct stat named;
  return stat(path, &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A folder gives the code of EISDIR, any other file that is not a regular
// one E_BAD_PATHNAME; *st is the descriptor's status. openFlags are those
// the descriptor was opened with.
HRESULT RegularFileResult(int fd, int openFlags, struct stat* st) {
  if (fstat(fd, st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (S_ISDIR(st->st_mode)) {
    return WQSYS_ErrnoResult(EISDIR);
  }
  if (!S_ISREG(st->st_mode)) {
    return E_BAD_PATHNAME;
  }
  // Reads and writes of a regular file wait as before.
  if (fcntl(fd, F_SETFL, openFlags & ~O_NONBLOCK) != 0) {
    return WQSYS_LastErrnoResult();
  }
  return S_OK;
}

// Creates the missing file as the owner of its folder.
int CreateExclusive(const wchar_t* widePath, const char* path, int flags, mode_t mode) {
  wchar_t* parent = nullptr;
  if (SUCCEEDED(WQPATH_GetParent(widePath, &parent))) {
    WQPROC_BecomeOwnerOf(parent);
    free(parent);
  }
  int fd = open(path, flags | O_CREAT | O_EXCL, mode);
  int saved = errno;
  WQPROC_RestoreIds();
  errno = saved;
  return fd;
}

// What an opener does when another process holds the file past the wait.
enum class PastWait {
  kFail,         // E_SHARING_VIOLATION
  kReadUnlocked  // the descriptor without lock: writers replace the file whole
};

HRESULT OpenLocked(const wchar_t* widePath, int exclusive, int create, mode_t mode, PastWait pastWait, WQFileLock* lock,
                   int* created) {
  if (widePath == nullptr || lock == nullptr) {
    return E_INVALIDARG;
  }
  *lock = WQFILELOCK_INIT;
  if (created != nullptr) {
    *created = 0;
  }
  LocalePath path;
  HRESULT hr = path.Set(widePath);
  if (FAILED(hr)) {
    return hr;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool madeIt = false;
    // Never blocks on a FIFO: only a regular file is a shared file.
    int flags = (exclusive ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.Get(), flags);
    if (fd < 0 && errno == ENOENT && create) {
      flags = O_RDWR | O_CLOEXEC;
      fd = CreateExclusive(widePath, path.Get(), flags, mode);
      if (fd < 0 && errno == EEXIST) {
        continue;  // another process made it first: open that one
      }
      madeIt = fd >= 0;
    }
    if (fd < 0) {
      return WQSYS_LastErrnoResult();
    }
    struct stat st;
    hr = RegularFileResult(fd, flags, &st);
    if (FAILED(hr)) {
      close(fd);
      return hr;
    }
    bool saved = false;
    if (FlockFile(fd, exclusive != 0, path.Get(), st, &saved) != 0) {
      hr = errno == EWOULDBLOCK ? E_SHARING_VIOLATION : WQSYS_LastErrnoResult();
      if (hr == E_SHARING_VIOLATION && saved) {
        close(fd);
        continue;  // the wait ran out behind saves of others: wait for what is there now
      }
      if (hr == E_SHARING_VIOLATION && pastWait == PastWait::kReadUnlocked && !exclusive) {
        if (StillAtPath(st, path.Get())) {
          lock->fd = fd;  // the version the path names now, whole
          return S_OK;
        }
        close(fd);
        continue;  // saved meanwhile: the new file may be free
      }
      close(fd);
      return hr;
    }
    if (StillAtPath(st, path.Get())) {
      lock->fd = fd;
      lock->locked = 1;
      if (created != nullptr) {
        *created = madeIt ? 1 : 0;
      }
      return S_OK;
    }
    // Renamed aside or removed while we waited: lock what is there now.
    FlockRetrying(fd, LOCK_UN);
    close(fd);
  }
  return E_SHARING_VIOLATION;
}

// SIGPIPE blocked in this thread for a whole write of many calls: a FIFO
// or socket whose reader went away gives EPIPE to the caller instead of
// ending the process. The signal a write raised is taken back before the
// thread's mask is restored, unless one was pending already.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    sigset_t pending;
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    const int saved = errno;
    if (m_raised && !m_wasPending) {
      const timespec none{};
      while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = saved;
  }
  ssize_t Write(int fd, const void* data, size_t length) {
    ssize_t (*const writeHook)(int, const void*, size_t) = g_write.load();
    const ssize_t n = writeHook != nullptr ? writeHook(fd, data, length) : write(fd, data, length);
    if (n < 0 && errno == EPIPE) {
      m_raised = true;
    }
    return n;
  }

 private:
  sigset_t m_pipe;
  sigset_t m_previous;
  bool m_wasPending = false;
  bool m_raised = false;
};

// Gives back code, naming path (locale code set) as its subject.
HRESULT NamedFailure(HRESULT code, const char* path) {
  wchar_t* wide = nullptr;
  if (path != nullptr && SUCCEEDED(WQSTR_LocaleToWide(path, &wide))) {
    WQERR_SetFailureSubject(code, wide);
    free(wide);
  }
  return code;
}

}  // namespace

void WQFILE_UnlockAndClose(WQFileLock* lock) {
  if (lock == nullptr) {
    return;
  }
  if (lock->locked != 0) {
    FlockRetrying(lock->fd, LOCK_UN);  // a failure changes nothing for the caller
    lock->locked = 0;
  }
  if (lock->fd >= 0) {
    close(lock->fd);
    lock->fd = -1;
  }
}

bool WQFILE_SameStamp(const WQFileStamp& a, const WQFileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

HRESULT WQFILE_GetStamp(const wchar_t* widePath, WQFileStamp* stamp) {
  if (widePath == nullptr || stamp == nullptr) {
    return E_INVALIDARG;
  }
  LocalePath path;
  HRESULT hr = path.Set(widePath);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat st;
  if (stat(path.Get(), &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  *stamp = StampOf(st);
  return S_OK;
}

// A file that cannot be opened or locked is named by the failure; a missing
// one is often expected by the caller and is left to it.
static HRESULT Named(HRESULT hr, const wchar_t* path) {
  if (FAILED(hr) && hr != E_FILE_NOT_FOUND) {
    WQERR_SetFailureSubject(hr, path);
  }
  return hr;
}

void WQFILE_SetLockWait(uint32_t milliseconds) {
  g_lockWaitMs.store(milliseconds);
  ProcessWaits().Restart();
}

uint32_t WQFILE_GetLockWait() { return g_lockWaitMs.load(); }

HRESULT WQFILE_LockOpenFile(int fd, int exclusive) {
  if (fd < 0) {
    return E_INVALIDARG;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  bool saved = false;
  if (FlockFile(fd, exclusive != 0, nullptr, st, &saved) == 0) {
    return S_OK;
  }
  return errno == EWOULDBLOCK ? E_SHARING_VIOLATION : WQSYS_LastErrnoResult();
}

HRESULT WQFILE_WriteAllWithin(int fd, const void* data, size_t length, const char* path) {
  const auto* at = static_cast<const uint8_t*>(data);
  // The last wait ended on an error or hang-up of the descriptor: the
  // write after it says what went wrong, and no further wait can help.
  bool failed = false;
  SigpipeBlocked noSigpipe;
  while (length > 0) {
    const ssize_t n = noSigpipe.Write(fd, at, length);
    if (n > 0) {
      at += n;
      length -= static_cast<size_t>(n);
      failed = false;
      continue;
    }
    if (n == 0 || (n < 0 && errno == EAGAIN && failed)) {
      return NamedFailure(E_WRITE_FAULT, path);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return WQSYS_LastErrnoResult();
    }
    // The reader takes nothing: wait for room, counted against the bound.
    const uint32_t left = ProcessWaits().LeftMs(g_lockWaitMs.load());
    int ready = 0;
    if (left > 0) {
      struct pollfd wanted = {fd, POLLOUT, 0};
      ProcessWaits().Begin();
      ready = poll(&wanted, 1, static_cast<int>(left > INT32_MAX ? INT32_MAX : left));
      const int saved = errno;
      ProcessWaits().End();
      if (ready < 0 && saved != EINTR) {
        return WQSYS_ErrnoResult(saved);
      }
      failed = ready > 0 && (wanted.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    if (ready == 0) {
      return NamedFailure(E_TIMEOUT, path);
    }
  }
  return S_OK;
}

HRESULT WQFILE_LockWithin(int fd, int exclusive, const wchar_t* path) {
  return path == nullptr ? E_INVALIDARG : Named(WQFILE_LockOpenFile(fd, exclusive), path);
}

HRESULT WQFILE_OpenLockedShared(const wchar_t* path, WQFileLock* lock) {
  return Named(OpenLocked(path, 0, 0, 0, PastWait::kFail, lock, nullptr), path);
}

HRESULT WQFILE_OpenForReading(const wchar_t* path, WQFileLock* lock) {
  return Named(OpenLocked(path, 0, 0, 0, PastWait::kReadUnlocked, lock, nullptr), path);
}

HRESULT WQFILE_OpenLockedExclusive(const wchar_t* path, int create, WQFileLock* lock, int* created) {
  return Named(OpenLocked(path, 1, create, 0666, PastWait::kFail, lock, created), path);
}

HRESULT WQFILE_OpenLockedPrivate(const wchar_t* path, int create, WQFileLock* lock, int* created) {
  HRESULT hr = Named(OpenLocked(path, 1, create, 0600, PastWait::kFail, lock, created), path);
  if (SUCCEEDED(hr)) {
    WQFILE_MakePrivate(lock->fd);
  }
  return hr;
}

void WQFILE_MakePrivate(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    fchmod(fd, st.st_mode & 0700);
  }
}

HRESULT WQFILE_ReadLocked(const WQFileLock* lock, uint8_t** bytes, uint32_t* size, WQFileStamp* stamp) {
  if (lock == nullptr || lock->fd < 0 || bytes == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  struct stat st;
  if (fstat(lock->fd, &st) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (!S_ISREG(st.st_mode)) {
    return E_READ_FAULT;
  }
  if (static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
    return E_FILE_TOO_LARGE;
  }
  uint32_t length = static_cast<uint32_t>(st.st_size);
  uint8_t* content = nullptr;
  if (length > 0) {
    content = static_cast<uint8_t*>(malloc(length));
    if (content == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(lock->fd, content + done, length - done, done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      HRESULT hr = n < 0 ? WQSYS_LastErrnoResult() : E_READ_FAULT;
      free(content);
      return hr;
    }
    done += static_cast<uint32_t>(n);
  }
  *bytes = content;
  *size = length;
  if (stamp != nullptr) {
    *stamp = StampOf(st);
  }
  return S_OK;
}

HRESULT WQFILE_WriteLocked(WQFileLock* lock, const wchar_t* path, const void* bytes, uint32_t size,
                           WQFileStamp* stamp) {
  if (lock == nullptr || lock->fd < 0 || !lock->locked || path == nullptr || (bytes == nullptr && size != 0)) {
    return E_INVALIDARG;
  }
  LocalePath narrow;
  HRESULT hr = narrow.Set(path);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat held;
  if (fstat(lock->fd, &held) != 0) {
    return WQSYS_LastErrnoResult();
  }
  // A crash or a full disk mid-save leaves the old file whole: the new one
  // is written beside and renamed over the file the lock is on.
  ReplacingWriter writer;
  hr = writer.Begin(narrow.Get(), true, true);
  if (FAILED(hr)) {
    return hr;  // the walk names what it refused
  }
  const struct stat* found = writer.Replaced();
  if (found == nullptr || found->st_ino != held.st_ino || found->st_dev != held.st_dev) {
    hr = E_SHARING_VIOLATION;  // the path names another file than the one locked
  }
  // The new file is locked before anyone can open it by its name, so the
  // edit keeps its lock on what the path names once it is renamed.
  int next = -1;
  if (SUCCEEDED(hr)) {
    next = fcntl(writer.fd(), F_DUPFD_CLOEXEC, 0);
    if (next < 0 || FlockRetrying(next, LOCK_EX | LOCK_NB) != 0) {
      hr = WQSYS_LastErrnoResult();
    }
  }
  // Root's save keeps the file's owner.
  if (SUCCEEDED(hr) && geteuid() == 0 && (held.st_uid != 0 || held.st_gid != 0) &&
      fchown(next, held.st_uid, held.st_gid) != 0) {
    hr = WQSYS_LastErrnoResult();
  }
  if (SUCCEEDED(hr)) {
    hr = writer.Write(bytes, size);
  }
  if (SUCCEEDED(hr)) {
    hr = writer.Commit();
  }
  struct stat st;
  if (SUCCEEDED(hr) && fstat(next, &st) != 0) {
    hr = WQSYS_LastErrnoResult();
  }
  if (FAILED(hr)) {
    if (next >= 0) {
      close(next);
    }
    return Named(hr, path);
  }
  WQFILE_UnlockAndClose(lock);
  lock->fd = next;
  lock->locked = 1;
  if (stamp != nullptr) {
    *stamp = StampOf(st);
  }
  return S_OK;
}
