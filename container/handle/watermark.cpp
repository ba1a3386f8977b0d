// The watermark of a container through its handle: which image a new
// watermark takes (the product's own, the caller's, the administrator's
// option or the user's setting), replacing it, exporting it to a file, and
// the reset of the user's personal-key values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/wqvyr.h"
#include "container/wqyfsopt.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "handle/handle_util.h"

using vyrhandle::CheckCall;
using vyrhandle::CheckChange;
using vyrhandle::Container;
using vyrhandle::Fold;
using vyrhandle::Invalid;

namespace {

// Picks, stores and exports the watermark image of a container. Setting one asks the chooser for
// image, extension and forced flag, gives the image to the container, puts the flag into the
// control properties and saves the control data last. The chooser tries the registered source
// first, then the caller's path or, without one, the option's file and the user's setting. Export
// runs the other way, from the container to a new file in a private folder. The registered source
// is shared by the whole process and atomic, so it can be set while other threads read it.
std::atomic<WQVYR_DefaultWatermarkFn> g_defaultSource{nullptr};

constexpr uint64_t kUserProductKey = 257;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyReadWrite = 0x2001F;

// Ties the options' release to a scope. The chooser duplicates the file name it takes from them
// before they are freed. Copying is off because two copies would free the same contents.
class Options {
 public:
  Options() {
    WQOPT_InitContainerOptions(&o_);
    WQOPT_ReadContainerOptions(&o_);
  }
  ~Options() { WQOPT_FreeContainerOptions(&o_); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  const WQContainerOptions* Get() const { return &o_; }

 private:
  WQContainerOptions o_{};
};

// False for a null path, a failed stat and anything that is not a plain file, such as a folder.
bool IsRegularFile(const wchar_t* path) {
  struct stat64 st{};
  return path != nullptr && SUCCEEDED(WQFILE_Stat(path, &st)) && S_ISREG(st.st_mode);
}

// The user's own watermark image setting; NULL when there is none.
wchar_t* UserWatermarkPath() {
  WQRegKey key;
  // Initialised before the open is tried, because the release below runs even when the open
  // failed.
  WQREG_KeyInit(&key);
  wchar_t* path = nullptr;
  if (SUCCEEDED(WQREG_OpenKey(&key, kUserProductKey, WQOPT_USER_KEY, kKeyRead)) &&
      FAILED(WQREG_QueryString(&key, L"Watermark", &path, nullptr))) {
    path = nullptr;
  }
  WQREG_KeyRelease(&key);
  return path;
}

// The outputs are written only once extension and bytes are both there; on failure the caller's
// values stay as they were.
HRESULT ImageFromPath(const wchar_t* path, WQBstr* image, WQBstr* extension) {
  if (!IsRegularFile(path)) {
    return E_NOTFOUND;
  }
  const wchar_t* name = WQPATH_FindFileName(path);
  // Only the file name is searched, so a dot in a folder does not count: "/a.b/logo" and
  // "/a/logo." give E_INVALID_NAME, "/a/logo.png" gives "png".
  const wchar_t* dot = wcsrchr(name != nullptr ? name : path, L'.');
  if (dot == nullptr || dot[1] == 0) {
    return E_INVALID_NAME;
  }
  WQBstr ext = WQBSTR_Alloc(dot + 1);
  if (ext == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQBstr bytes = nullptr;
  HRESULT hr = WQWM_LoadWatermarkImage(path, &bytes, nullptr);
  if (FAILED(hr)) {
    WQBSTR_Free(ext);
    return hr;
  }
  *image = bytes;
  *extension = ext;
  return S_OK;
}

// A new folder only this user can enter, under the temporary folder.
HRESULT PrivateFolder(std::wstring* folder) {
  wchar_t* temp = nullptr;
  HRESULT hr = WQPATH_GetTempDir(&temp);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring base = temp;
  free(temp);
  // Each failure to make the folder leads to a fresh random name; after eight of them the last
  // error is returned.
  for (int attempt = 0; attempt < 8; ++attempt) {
    GUID g{};
    if (FAILED(hr = WQGUID_CreateRandom(&g))) {
      return hr;
    }
    // Three characters, eight hex digits and the terminator take 12 of the 16.
    wchar_t name[16];
    swprintf(name, 16, L"yc~%08x", static_cast<unsigned>(g.Data1));
    std::wstring candidate = base + L"/" + name;
    hr = WQFILE_CreateDirectory(candidate.c_str(), 0700);
    if (SUCCEEDED(hr)) {
      *folder = candidate;
      return S_OK;
    }
  }
  return hr;
}

HRESULT WriteNewFile(const std::wstring& path, const uint8_t* data, uint32_t length) {
  int fd = -1;
  // O_CREAT with O_EXCL fails when the name exists and O_NOFOLLOW refuses a symbolic link, so the
  // bytes go only into a file made here.
  HRESULT hr = WQFILE_Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t done = 0;
  // write may take less than it is given: if 4 of 10 bytes went, the next round sends 6 from
  // offset 4. An interrupted call is repeated, while a return of 0 counts as failure so that the
  // loop cannot spin. Length 0 leaves an empty file.
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      hr = E_WRITE_FAULT;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  // The file is closed in any case. A late error from close counts only when no earlier one is
  // already held in hr.
  if (close(fd) != 0 && SUCCEEDED(hr)) {
    hr = E_WRITE_FAULT;
  }
  return hr;
}

}  // namespace

// A null source switches this step of the choice off.
void WQVYR_SetDefaultWatermarkSource(WQVYR_DefaultWatermarkFn source) { g_defaultSource.store(source); }

WQVYR_DefaultWatermarkFn WQVYR_GetDefaultWatermarkSource() { return g_defaultSource.load(); }

// handle may be null, which skips the test for an imposed watermark. On success the caller frees
// image and extension; forced is nonzero only for an image from the option's file.
HRESULT WQVYR_ChooseWatermark(WQVyrHandle handle, const wchar_t* imagePath, WQBstr* image, WQBstr* extension,
                              uint32_t* forced) {
  if (image == nullptr || extension == nullptr || forced == nullptr) {
    return E_INVALIDARG;
  }
  if (handle != nullptr && Invalid(handle)) {
    return E_HANDLE;
  }
  *image = *extension = nullptr;
  *forced = 0;
  if (handle != nullptr) {
    WQComPtr<iEncryptedFileProperties> properties;
    HRESULT hr = vyrhandle::ControlProperties(Container(handle), &properties);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t imposed = 0;
    // An imposed watermark blocks every source below. If the flag cannot be read, it counts as not
    // imposed.
    if (SUCCEEDED(properties->GetWatermarkForced(&imposed)) && imposed != 0) {
      return E_VYR_WATERMARK_FORCED;
    }
  }
  // Loaded once into a local, so a change by another thread cannot fall between the null test and
  // the call.
  if (WQVYR_DefaultWatermarkFn source = g_defaultSource.load(); source != nullptr) {
    void* own = nullptr;
    HRESULT hr = source(&own);
    if (FAILED(hr)) {
      return hr;
    }
    // An image from the source wins even over imagePath; success with a null image lets the choice
    // go on below.
    if (own != nullptr) {
      WQBstr ext = WQBSTR_Alloc(L"png");
      WQBstr copy = nullptr;
      hr = ext == nullptr ? E_OUTOFMEMORY
                          : WQWM_ConvertWatermarkImage(static_cast<WQBstr>(own), L"png", &copy, nullptr);
      // The source's image is released whether or not the conversion worked, as the caller gets
      // the converted copy.
      WQBSTR_Free(static_cast<WQBstr>(own));
      if (FAILED(hr)) {
        WQBSTR_Free(ext);
        return hr;
      }
      *image = copy;
      *extension = ext;
      return S_OK;
    }
  }
  wchar_t* path = nullptr;
  uint32_t chosenForced = 0;
  // A path from the caller ends the choice: if it is unusable the call fails and does not fall
  // back to the options or the user's setting.
  if (imagePath != nullptr) {
    HRESULT hr = WQSTR_Duplicate(imagePath, &path);
    if (FAILED(hr)) {
      return hr;
    }
  } else {
    Options options;
    if (const wchar_t* file = WQOPT_GetWatermarkFile(options.Get()); file != nullptr) {
      chosenForced = WQOPT_IsWatermarkFileForced(options.Get());
      // A file that fails this check is an error when it is forced; otherwise it is passed over
      // and the user's setting gets its turn.
      if (WQOPT_CheckWatermarkFile(options.Get(), nullptr)) {
        HRESULT hr = WQSTR_Duplicate(file, &path);
        if (FAILED(hr)) {
          return hr;
        }
      } else if (chosenForced != 0) {
        return E_VYR_WATERMARK_FILE_INVALID;
      } else {
        chosenForced = 0;
      }
    }
    if (path == nullptr) {
      path = UserWatermarkPath();
    }
  }
  HRESULT hr = path == nullptr ? E_NOTFOUND : ImageFromPath(path, image, extension);
  free(path);
  if (SUCCEEDED(hr)) {
    *forced = chosenForced;
  }
  return hr;
}

HRESULT WQVYR_SetWatermark(WQVyrHandle handle, const wchar_t* imagePath) {
  HRESULT hr = CheckChange(handle);
  if (FAILED(hr)) {
    return hr;
  }
  iYFS* container = Container(handle);
  WQBstr image = nullptr;
  WQBstr extension = nullptr;
  uint32_t forced = 0;
  hr = WQVYR_ChooseWatermark(handle, imagePath, &image, &extension, &forced);
  if (SUCCEEDED(hr)) {
    hr = container->SetWatermark(image, extension);
  }
  // Both are still null when the choice failed, so one release serves every outcome.
  WQBSTR_Free(image);
  WQBSTR_Free(extension);
  WQComPtr<iEncryptedFileProperties> properties;
  // The chain stops at the first failure, so control data is saved only after both image and flag
  // have been accepted.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = vyrhandle::ControlProperties(container, &properties)) &&
      SUCCEEDED(hr = properties->SetWatermarkForced(forced))) {
    hr = container->SaveControlData();
  }
  return Fold(hr);
}

HRESULT WQVYR_ExportWatermark(WQVyrHandle handle, wchar_t** path) {
  HRESULT hr = CheckCall(handle, {path});
  if (FAILED(hr)) {
    return hr;
  }
  {
    Options options;
    if (WQOPT_GetDisableWatermark(options.Get(), nullptr) != 0) {
      return E_VYR_WATERMARK_DISABLED;
    }
  }
  iYFS* container = Container(handle);
  // A watermark that is not verified is reported as if there were none.
  if (container->IsWatermarkVerified() == 0) {
    return E_FILE_NOT_FOUND;
  }
  WQBstr image = nullptr;
  hr = container->GetWatermark(&image);
  if (FAILED(hr)) {
    return hr;
  }
  // A file name in a shared temporary folder could be taken over between
  // choosing and writing it; a folder of our own cannot.
  std::wstring folder;
  std::wstring file;
  if (SUCCEEDED(hr = PrivateFolder(&folder))) {
    file = folder + L"/watermark";
    // A null image has no length to ask for and is written as an empty file.
    hr = WriteNewFile(file, reinterpret_cast<const uint8_t*>(image), image != nullptr ? WQBSTR_ByteLen(image) : 0);
    if (FAILED(hr)) {
      // The file goes first, since a folder must be empty to be removed.
      WQFILE_Delete(file.c_str());
      WQFILE_RemoveDirectory(folder.c_str());
    }
  }
  WQBSTR_Free(image);
  if (SUCCEEDED(hr)) {
    // After success the file and its folder stay on disk for the caller, who gets a copy of the
    // file's path.
    hr = WQSTR_Duplicate(file.c_str(), path);
  }
  return hr;
}

HRESULT WQVYR_ResetPersonalKey() {
  static constexpr const wchar_t* kValues[] = {L"PersonalKeyType", L"PersonalKey", L"PersonalKeyChecksum",
                                               L"PersonalKeySaved"};
  WQRegKey product;
  WQREG_KeyInit(&product);
  HRESULT hr = WQREG_OpenUserProductKey(&product, kKeyAllAccess, 0);
  if (FAILED(hr)) {
    return hr;
  }
  WQRegKey misc;
  WQREG_KeyInit(&misc);
  // A Misc key that cannot be opened is no error: hr still holds the success of the product key.
  // The first failed delete ends the loop and leaves the later values in place.
  if (SUCCEEDED(WQREG_OpenKeyUnder(&misc, &product, L"Misc", kKeyReadWrite))) {
    for (const wchar_t* name : kValues) {
      if (FAILED(hr = WQREG_DeleteValue(&misc, name))) {
        break;
      }
    }
  }
  WQREG_KeyRelease(&misc);
  WQREG_KeyRelease(&product);
  return Fold(hr);
}
