// File content in and out: downloads into memory or a local file, uploads
// of a buffer or a local file through an upload session in chunks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "auth/text_util.h"
#include "auth/webauth_base.h"
#include "cloud/connector.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "web/wqcloudparse.h"

namespace wqcloud {
namespace {

using wqweb::Str;

// Moves file content between the server and memory or local files. Downloads run through
// FetchContent, which tries the item's content URL and then its download link, and
// CheckDownloadedLength, which holds the bytes against the reply's framing and the item's size
// before they are delivered. Downloads to disk land beside the target and are renamed over it.
// Uploads from a buffer or a file meet in UploadFrom, which checks the name and folder first;
// content goes out in chunks through an upload session, empty content in a single PUT. They share
// one request_, so the order of reading replies and sending requests matters.
constexpr HRESULT kHttp404 = static_cast<HRESULT>(0x80770404u);

// Picks the failures after which UploadSession sends the same range again within the same session.
// Others either open a new session or end the upload.
bool Retryable(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80770500u:
    case 0x80770502u:
    case 0x80770503u:
    case 0x80770504u:
      return true;
    default:
      return false;
  }
}

// Used on failure paths only, so a conversion that yields 0 must not pass for success; E_FAIL
// takes its place.
HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr != 0 ? hr : E_FAIL;
}

// A new empty file of ours in folder (mode 0600, made exclusively, so a
// name planted there is never opened); its path in both forms.
HRESULT MakePrivateFile(const std::wstring& folder, const wchar_t* prefix, std::string* narrow, std::wstring* wide) {
  char* base = nullptr;
  HRESULT hr = WQSTR_WideToLocale((folder + L"/" + prefix + L"XXXXXX").c_str(), &base);
  if (FAILED(hr)) {
    return hr;
  }
  std::string pattern = base;
  free(base);
  // mkostemp replaces the six X characters inside pattern itself, so pattern holds the real name
  // afterwards.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  // Only the reserved name is needed; later writers open the file by its path.
  close(fd);
  wchar_t* back = nullptr;
  if (FAILED(hr = WQSTR_LocaleToWide(pattern.c_str(), &back))) {
    // The caller receives no name on failure and could not remove the file, so it is removed here.
    unlink(pattern.c_str());
    return hr;
  }
  *narrow = pattern;
  *wide = Take(back);
  return S_OK;
}

// Flushes a file to disk, or a folder when flags holds O_DIRECTORY. With O_NOFOLLOW a symbolic
// link as the last part of the path fails to open. The errno of fsync is converted before close
// can change it.
HRESULT SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  HRESULT hr = fsync(fd) == 0 ? S_OK : ErrnoResult(errno);
  close(fd);
  return hr;
}

// "a/b/c" gives "a/b", "/x" gives "/", and a bare "x" gives ".", so the result can be joined with
// a file name in each case.
std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) {
    return L".";
  }
  return slash == 0 ? L"/" : path.substr(0, slash);
}

// wcstoull alone would accept leading spaces and a sign, and would turn "-1" into a huge number.
// The callers check with this first. Null and empty text are not digits.
bool IsDigits(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') {
    return false;
  }
  for (; *text != L'\0'; ++text) {
    if (*text < L'0' || *text > L'9') {
      return false;
    }
  }
  return true;
}

// "bytes <first>-<last>/<total or *>", digits only.
bool ParseContentRange(const wchar_t* value, uint64_t* first, uint64_t* last) {
  const std::wstring text = value;
  if (text.compare(0, 6, L"bytes ") != 0) {
    return false;
  }
  const size_t dash = text.find(L'-', 6);
  const size_t slash = dash == std::wstring::npos ? dash : text.find(L'/', dash + 1);
  if (slash == std::wstring::npos) {
    return false;
  }
  const std::wstring a = text.substr(6, dash - 6), b = text.substr(dash + 1, slash - dash - 1),
                     total = text.substr(slash + 1);
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the conversions
  // cannot overflow. The total is checked for its form but not handed to the caller.
  if (!IsDigits(a.c_str()) || !IsDigits(b.c_str()) || a.size() > 19 || b.size() > 19 ||
      (total != L"*" && (!IsDigits(total.c_str()) || total.size() > 19))) {
    return false;
  }
  *first = wcstoull(a.c_str(), nullptr, 10);
  *last = wcstoull(b.c_str(), nullptr, 10);
  return *first <= *last;
}

}  // namespace

// Collects what the reply's headers say about its body. It has to run while request still holds
// the reply in question, and out has to start fresh, because repeated headers are detected by what
// is already in it. After a failure out may be partly filled.
HRESULT ReadFraming(iWQHttpRequest* request, ReplyFraming* out) {
  WQWEB_HttpHeader* headers = nullptr;
  uint32_t count = 0;
  HRESULT hr = request->GetResponseHeaders(&headers, &count);
  if (FAILED(hr)) {
    return hr;
  }
  bool encoded = false;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    const wchar_t* name = headers[i].name != nullptr ? headers[i].name : L"";
    const wchar_t* value = headers[i].value != nullptr ? headers[i].value : L"";
    if (wcscasecmp(name, L"Content-Length") == 0) {
      // UINT64_MAX marks a value that is no usable number; no real value can collide with it, as
      // 19 digits stay below it.
      const uint64_t length = IsDigits(value) && wcslen(value) <= 19 ? wcstoull(value, nullptr, 10) : UINT64_MAX;
      // Two lengths that differ, or one that is no number: no length the
      // body can be held to, so no reply to accept.
      if (length == UINT64_MAX || (out->hasLength && out->length != length)) {
        hr = E_INVALID_DATA;
      }
      out->hasLength = true;
      out->length = length;
    } else if (wcscasecmp(name, L"Content-Range") == 0) {
      // Two ranges leave none the body can be held to.
      const bool first = !out->hasRange;
      out->hasRange = first && ParseContentRange(value, &out->rangeFirst, &out->rangeLast);
      if (!first) {
        hr = E_INVALID_DATA;
      }
    } else if (wcscasecmp(name, L"Transfer-Encoding") == 0) {
      // The header can list several codings in any case, such as "gzip, Chunked", so the text is
      // lowered and searched instead of compared.
      std::wstring codings = value;
      for (wchar_t& c : codings) {
        c = static_cast<wchar_t>(towlower(c));
      }
      out->chunked = out->chunked || codings.find(L"chunked") != std::wstring::npos;
    } else if (wcscasecmp(name, L"Content-Encoding") == 0) {
      // The length counts the bytes before the request object unpacked them.
      encoded = encoded || (*value != L'\0' && wcscasecmp(value, L"identity") != 0);
    }
  }
  FreeHeaders(headers, count);
  // Done after the loop because headers come in any order and a Content-Length may follow the
  // header that voids it. HTTP gives chunked framing precedence over a stated length.
  if (encoded || out->chunked) {
    out->hasLength = false;
  }
  return hr;
}

namespace {

// Closes the local file on each way out of UploadSession.
struct FileCloser {
  WQFsHandle* handle = nullptr;
  ~FileCloser() {
    if (handle != nullptr) {
      WQFS_CloseHandle(handle);
    }
  }
};

}  // namespace

// Fetches content into file, or into the reply body when file is null. A range of 0 and 0 means
// the whole item, so byte 0 alone cannot be asked for. Success only means that the transfer ended
// well: the callers still have to run CheckDownloadedLength, since a server may ignore the range.
HRESULT CAPIMSSPV2::FetchContent(const wchar_t* path, uint32_t rangeA, uint32_t rangeB,
                                 iWQCloudTransferObserver* observer, const wchar_t* file) {
  // The two values name the first and the last byte asked for.
  if ((rangeA != 0 || rangeB != 0) && rangeB < rangeA) {
    return E_INVALIDARG;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url;
  if (FAILED(hr = Join(Take(raw), L"/content", &url))) {
    return hr;
  }
  // Both attempts use the same range and destination. They differ in the URL and in serverLink,
  // which is set for an address the server supplied.
  auto fetch = [&](const std::wstring& target, bool serverLink) -> HRESULT {
    HRESULT r;
    if (FAILED(r = PrepareCloudRequest(observer, target.c_str(), FormDigest::kNone, serverLink)) ||
        FAILED(r = request_->SetDownloadRange(rangeA, rangeB))) {
      return r;
    }
    return CheckCloudResponse(file != nullptr ? request_->GetToFile(target.c_str(), file)
                                              : request_->Get(target.c_str(), nullptr, nullptr));
  };
  const HRESULT first = fetch(url, false);
  if (SUCCEEDED(first) || first == E_TIMEOUT) {
    return first;  // a server too slow to answer is not asked again
  }
  // The item's own download link may still serve what "/content" did not;
  // when it does not either, the first failure is what went wrong (a body
  // over the limit, say), not the link's.
  wchar_t* link = nullptr;
  std::wstring target;
  // If no link can be had, the caller still gets the failure of the first attempt.
  if (FAILED(GetDownloadUrl(path, &link)) || FAILED(ReplyUrl(Take(link), &target))) {
    return first;
  }
  // Content that came over a plain connection may have been swapped on
  // the way: it never replaces a file.
  if (!StartsNoCase(target, L"https://")) {
    const std::wstring scheme = target.substr(0, target.find(L':'));
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download link of %ls is not followed: its scheme is %ls, not https", path,
                 scheme.c_str());
    return first;
  }
  return SUCCEEDED(fetch(target, true)) ? S_OK : first;
}

// Downloads into memory and reports the bytes as one buffer, which is freed here after the report.
HRESULT CAPIMSSPV2::Download(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                             iWQCloudCompletionTarget* target, void* userData, iWQCloudTransferObserver* observer) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = FetchContent(path, rangeA, rangeB, observer, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  // The body has to be taken out before the length check, because that check may send a request of
  // its own through request_ and replace the reply.
  if (FAILED(hr = wqweb::ReadReplyBody(request_, &bytes, &length))) {
    return hr;
  }
  uint64_t skip = 0;
  if (FAILED(hr = CheckDownloadedLength(path, rangeA, rangeB, bytes != nullptr ? length : 0, &skip))) {
    free(bytes);
    return hr;
  }
  // A range taken from the whole item: only the bytes asked for.
  const uint32_t kept = rangeA != 0 || rangeB != 0 ? rangeB - rangeA + 1 : (bytes != nullptr ? length : 0);
  WQBstr data = WQBSTR_AllocBytes(bytes != nullptr ? bytes + skip : nullptr, kept);
  free(bytes);
  if (data == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = ReportResult(function, target, userData, eWQCloud_Download, nullptr, 0, nullptr, 0, data);
  WQBSTR_Free(data);
  return hr;
}

// Decides whether the received bytes are what was asked for, and sets skip to where the range
// begins in them. A 206 has to match the range exactly. A 200 to a range is accepted as the whole
// item, from which the caller cuts its part. It may replace request_'s reply, so the body has to
// be saved before the call.
HRESULT CAPIMSSPV2::CheckDownloadedLength(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, uint64_t received,
                                          uint64_t* skip) {
  *skip = 0;
  ReplyFraming framing;
  // The headers and status belong to the download, so they are read before the size query below
  // overwrites them.
  HRESULT hr = ReadFraming(request_, &framing);
  uint32_t status = 0;
  if (FAILED(hr) || FAILED(hr = request_->GetStatus(&status, nullptr))) {
    return hr;
  }
  if (framing.hasLength && framing.length != received) {
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download of %ls gave %llu bytes of the %llu its reply announced", path,
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(framing.length));
    return E_INVALID_DATA;
  }
  const bool ranged = rangeA != 0 || rangeB != 0;
  // Worked out in 64 bits: the range 0 to 4294967295 is 4294967296 bytes, which would wrap to 0 in
  // 32. For a whole item the value is not used.
  const uint64_t asked = static_cast<uint64_t>(rangeB) - rangeA + 1;
  if (ranged && status == 206) {
    // Exactly the bytes asked for, all of them.
    if (!framing.hasRange || framing.rangeFirst != rangeA || framing.rangeLast != rangeB || received != asked) {
      wqweb::Trace(WQTRACE_LEVEL_ERROR,
                   L"The download of bytes %u-%u of %ls gave %llu bytes of another or no stated range", rangeA,
                   rangeB, path, static_cast<unsigned long long>(received));
      return E_INVALID_DATA;
    }
    return S_OK;
  }
  // Anything else than a 206 to a range, or a 206 nobody asked for, is no
  // part of this item that can be told.
  if (status == 206 || (ranged && status != 200)) {
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download of %ls was answered with status %u", path, status);
    return E_INVALID_DATA;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr))) {
    return hr;
  }
  const std::wstring url = Take(raw);
  std::string body;
  WQComPtr<iWQJSONItem> reply, size;
  // Fetches the item's own description for its size, an independent check on a body that the
  // connection may have cut short.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr))) || FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()))) {
    return hr;
  }
  int32_t kind = 0;
  double expected = 0;
  if (FAILED(reply->GetMember(L"size", size.Put(), 0)) || !size || FAILED(size->GetKind(&kind)) ||
      kind != eWQJSONKind_Number || FAILED(size->GetDouble(&expected))) {
    // A whole item the range is cut from must be known whole.
    if (ranged || (!framing.hasLength && !framing.chunked)) {
      wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download of %ls ended with the connection and its item states no size",
                   path);
      return E_INVALID_DATA;
    }
    return S_OK;
  }
  // Doubles hold whole numbers exactly up to 2^53, so the comparison is exact for sizes up to
  // there. The second test refuses a range that runs past the end: for bytes 100-199 of a 150-byte
  // item, 150 is not above 199, and the download fails instead of coming back shorter.
  if (static_cast<double>(received) != expected || (ranged && received <= rangeB)) {
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download of %ls gave %llu bytes of %.0f", path,
                 static_cast<unsigned long long>(received), expected);
    return E_INVALID_DATA;
  }
  *skip = ranged ? rangeA : 0;
  return S_OK;
}

namespace {

// Keeps only length bytes from offset of the file at path.
HRESULT CutFile(const std::string& path, uint64_t offset, uint64_t length) {
  // Moves the wanted bytes to the front of the same file. The copy runs forward and its write
  // position is never ahead of its read position, so no byte is overwritten before it is read.
  // With offset 100 and length 100, bytes 100-199 land at 0-99.
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[1 << 16]);
  HRESULT hr = buffer != nullptr ? S_OK : E_OUTOFMEMORY;
  for (uint64_t done = 0; SUCCEEDED(hr) && done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 16));
    const ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(offset + done));
    // A read of 0 bytes means the file ends before offset plus length, so the requested part is
    // not all there.
    if (n <= 0) {
      hr = n == 0 ? E_INVALID_DATA : ErrnoResult(errno);
    } else if (pwrite(fd, buffer.get(), static_cast<size_t>(n), static_cast<off_t>(done)) != n) {
      hr = ErrnoResult(errno != 0 ? errno : EIO);
    } else {
      done += static_cast<uint64_t>(n);
    }
  }
  // Truncation comes last, because until the copy is done the tail still holds bytes to be moved.
  if (SUCCEEDED(hr) && ftruncate(fd, static_cast<off_t>(length)) != 0) {
    hr = ErrnoResult(errno);
  }
  close(fd);
  return hr;
}

}  // namespace

// Downloads to a path of the caller's choice, replacing an existing file only after the content
// has been checked and synced. DownloadToFile calls this with the lock already held, so the lock
// has to allow a second entry by the same thread.
HRESULT CAPIMSSPV2::DownloadInto(const wchar_t* path, uint32_t rangeA, uint32_t rangeB,
                                 iWQCloudTransferObserver* observer, const wchar_t* target) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (path == nullptr || wqweb::Empty(target)) {
    return E_INVALIDARG;
  }
  char* narrowTarget = nullptr;
  HRESULT hr = WQSTR_WideToLocale(target, &narrowTarget);
  if (FAILED(hr)) {
    return hr;
  }
  std::string finalPath = narrowTarget;
  free(narrowTarget);
  // The bytes land in a file of our own beside the target, which replaces
  // the target only once it is whole: a cut transfer leaves the old file.
  const std::wstring folder = FolderOf(target);
  std::string partial;
  std::wstring partialWide;
  // The partial file sits in the target's own folder because rename cannot move a file from one
  // file system to another.
  if (FAILED(hr = MakePrivateFile(folder, L".~wqdl", &partial, &partialWide))) {
    return hr;
  }
  // A reply with neither length nor chunks that the server cut by closing
  // looks complete to the transport: the item's own size tells.
  if (SUCCEEDED(hr = FetchContent(path, rangeA, rangeB, observer, partialWide.c_str()))) {
    struct stat st {};
    uint64_t skip = 0;
    hr = stat(partial.c_str(), &st) == 0
             ? CheckDownloadedLength(path, rangeA, rangeB, static_cast<uint64_t>(st.st_size), &skip)
             : ErrnoResult(errno);
    // A range taken from the whole item: only the bytes asked for.
    if (SUCCEEDED(hr) && (rangeA != 0 || rangeB != 0) && static_cast<uint64_t>(st.st_size) != rangeB - rangeA + 1ull) {
      hr = CutFile(partial, skip, rangeB - rangeA + 1ull);
    }
  }
  struct stat there {};
  // lstat looks at a link itself and not at what it points to. If nothing exists at the target,
  // lstat fails and the rename below creates the name.
  if (SUCCEEDED(hr) && lstat(finalPath.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    // Only a file is replaced: a device or FIFO takes the bytes, anything
    // else (a link, a folder, a socket) is refused.
    hr = WQFILE_Copy(partialWide.c_str(), target, 0);
    unlink(partial.c_str());
    return hr;
  }
  // The content is synced before the rename. In the other order, a power loss could leave the
  // target's name on a file whose bytes never reached the disk.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = SyncPath(partial, 0)) && rename(partial.c_str(), finalPath.c_str()) != 0) {
    hr = ErrnoResult(errno);
  }
  if (FAILED(hr)) {
    // The rename has not happened on this path, so the partial file is removed and the old target
    // is untouched.
    unlink(partial.c_str());
    return hr;
  }
  // The new name lasts a power loss only once the folder is synced; a
  // folder that cannot be is reported, though the file is in place.
  char* narrowFolder = nullptr;
  if (SUCCEEDED(hr = WQSTR_WideToLocale(folder.c_str(), &narrowFolder))) {
    hr = SyncPath(narrowFolder, O_DIRECTORY);
    free(narrowFolder);
  }
  if (FAILED(hr)) {
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The download of %ls is in place but its folder could not be synced: 0x%08X",
                 path, static_cast<unsigned>(hr));
  }
  return hr;
}

// Downloads to a new file in the configured folder, or in the temporary folder if none is set, and
// reports where it is.
HRESULT CAPIMSSPV2::DownloadToFile(const wchar_t* path, uint32_t rangeA, uint32_t rangeB, WQCloudCompletion function,
                                   iWQCloudCompletionTarget* target, void* userData,
                                   iWQCloudTransferObserver* observer) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring folder = downloadFolder_;
  HRESULT hr;
  if (folder.empty()) {
    wchar_t* temp = nullptr;
    if (FAILED(hr = WQPATH_GetTempDir(&temp))) {
      return hr;
    }
    folder = Take(temp);
  }
  // The local name is ours, reserved before the transfer and never taken
  // from the server's item.
  std::string local;
  std::wstring localWide;
  if (FAILED(hr = MakePrivateFile(folder, L"yc~", &local, &localWide))) {
    return hr;
  }
  // DownloadInto writes its own partial file and renames it over the reserved one, so local keeps
  // its name. Any failure removes that file, including a failed folder sync after the content was
  // already in place.
  if (FAILED(hr = DownloadInto(path, rangeA, rangeB, observer, localWide.c_str()))) {
    unlink(local.c_str());
    return hr;
  }
  ItemHolder item;
  item.item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  // The item's webUrl carries the local path of the download here, not a web address.
  if (item.item == nullptr || FAILED(hr = wqweb::Hand(localWide, &item.item->webUrl))) {
    unlink(local.c_str());
    return E_OUTOFMEMORY;
  }
  return ReportResult(function, target, userData, eWQCloud_Download, &item.item, 1, nullptr, 0, nullptr);
}

// Checks the name, resolves the folder to a full URL and makes sure the folder exists before any
// content is sent. A folder whose URL cannot be built is reported as E_NOTFOUND, whatever the
// cause. On success folderUrl is the base for the upload URLs.
HRESULT CAPIMSSPV2::UploadPrepare(const wchar_t* folder, const wchar_t* name, std::wstring* folderUrl) {
  HRESULT hr;
  if (FAILED(hr = CheckItemName(name)) || FAILED(hr = CheckReservedName(name))) {
    return hr;
  }
  wchar_t* expanded = nullptr;
  if (FAILED(hr = ExpandDriveUrl(folder, &expanded))) {
    return hr;
  }
  wchar_t* raw = nullptr;
  hr = BuildRequestUrl(expanded, 0, &raw, nullptr, nullptr);
  free(expanded);
  if (FAILED(hr)) {
    return E_NOTFOUND;
  }
  *folderUrl = Take(raw);
  return ItemExists(folderUrl->c_str());
}

// Passes null for data, which makes UploadSession read from localPath.
HRESULT CAPIMSSPV2::UploadFile(const wchar_t* localPath, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                               WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                               iWQCloudTransferObserver* observer) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (localPath == nullptr || folder == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  return UploadFrom(nullptr, localPath, folder, name, replace, function, target, userData, observer);
}

// Passes null for localPath. Only a null buffer is refused here; one of zero bytes is valid and
// creates an empty file.
HRESULT CAPIMSSPV2::UploadData(WQBstr data, const wchar_t* folder, const wchar_t* name, uint32_t replace,
                               WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                               iWQCloudTransferObserver* observer) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (data == nullptr || folder == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  return UploadFrom(data, nullptr, folder, name, replace, function, target, userData, observer);
}

// Common path of both upload methods; one of data and localPath is null. A conflict code from
// either step becomes E_FILE_EXISTS, and success codes other than S_OK are flattened to S_OK.
HRESULT CAPIMSSPV2::UploadFrom(WQBstr data, const wchar_t* localPath, const wchar_t* folder, const wchar_t* name,
                               uint32_t replace, WQCloudCompletion function, iWQCloudCompletionTarget* target,
                               void* userData, iWQCloudTransferObserver* observer) {
  std::wstring folderUrl;
  HRESULT hr = UploadPrepare(folder, name, &folderUrl);
  if (SUCCEEDED(hr)) {
    hr = UploadSession(data, localPath, folderUrl, name, replace, function, target, userData, observer);
  }
  if (hr == static_cast<HRESULT>(0x80770409u)) {
    return E_FILE_EXISTS;
  }
  return FAILED(hr) ? hr : S_OK;
}

// Creates an empty file with a single PUT without a body. UploadSession hands over here when the
// size is 0. The replace flag decides whether an existing file is overwritten or the request
// fails.
HRESULT CAPIMSSPV2::UploadSimple(const std::wstring& folderUrl, const wchar_t* name, uint32_t replace,
                                 WQCloudCompletion function, iWQCloudCompletionTarget* target, void* userData,
                                 iWQCloudTransferObserver* observer) {
  std::wstring encoded;
  HRESULT hr = EncodePath(name, &encoded);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring text = folderUrl + L":/" + encoded + L":/content?@microsoft.graph.conflictBehavior=" +
                            (replace != 0 ? L"replace" : L"fail");
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(text.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  if (FAILED(hr = PrepareCloudRequest(observer, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json")) ||
      FAILED(hr = CheckCloudResponse(request_->Put(url.c_str(), "", 0, 0, 0)))) {
    return hr;
  }
  ItemHolder item;
  if (FAILED(hr = ReadItem(&item.item))) {
    return hr;
  }
  return ReportResult(function, target, userData, eWQCloud_Upload, &item.item, 1, nullptr, 0, nullptr);
}

// Opens an upload session, sends the content in ranges and reports the item from the last reply.
// Each outer round is one session from byte 0; each inner round sends one range. It returns
// directly while opening a session fails, and breaks out to the cancel request once ranges are
// being sent.
HRESULT CAPIMSSPV2::UploadSession(WQBstr data, const wchar_t* localPath, const std::wstring& folderUrl,
                                  const wchar_t* name, uint32_t replace, WQCloudCompletion function,
                                  iWQCloudCompletionTarget* target, void* userData,
                                  iWQCloudTransferObserver* observer) {
  if ((data == nullptr && localPath == nullptr) || folderUrl.empty() || name == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  uint64_t size = 0;
  FileCloser file;
  if (data != nullptr) {
    size = WQBSTR_ByteLen(data);
  } else if (FAILED(hr = WQFS_CreateFile(localPath, 0x80000000u, 1, 3, 0x80, &file.handle)) ||
             FAILED(hr = WQFS_GetFileSize(file.handle, &size))) {
    return hr;
  }
  // Zero bytes cannot be written as a first-last range: the last position would be 0 - 1, which
  // wraps around.
  if (size == 0) {
    return UploadSimple(folderUrl, name, replace, function, target, userData, observer);
  }
  std::wstring encoded;
  if (FAILED(hr = EncodePath(name, &encoded))) {
    return hr;
  }
  // A folder addressed by path has its colon already, so "/root:/docs" becomes
  // "/root:/docs/a.txt:/createUploadSession". Any other folder URL needs ":/" to open the path
  // before the name.
  const std::wstring sessionText = folderUrl + (folderUrl.find(L"/root:") != std::wstring::npos ? L"/" : L":/") +
                                   encoded + L":/createUploadSession";
  WQComPtr<iWQJSONItem> body, item;
  char* printed = nullptr;
  if (FAILED(hr = WQJSON_CreateObject(body.Put())) || FAILED(hr = WQJSON_CreateObject(item.Put())) ||
      FAILED(hr = item->AddString(L"@name.conflictBehavior", replace != 0 ? L"replace" : L"fail")) ||
      FAILED(hr = body->AddItem(L"item", item.Get())) || FAILED(hr = body->PrintUtf8(&printed, 0))) {
    return hr;
  }
  // Kept as a string outside the loop, because the same body is posted again for each new session.
  std::string sessionBody = printed;
  free(printed);
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(sessionText.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  const std::wstring sessionUrl = Take(raw);

  // One chunk buffer whatever the file's size; a buffer source is read in
  // place.
  std::unique_ptr<uint8_t[]> chunk;
  if (data == nullptr) {
    chunk.reset(new (std::nothrow) uint8_t[kChunkSize]);
    if (!chunk) {
      return E_OUTOFMEMORY;
    }
  }
  const auto* source = reinterpret_cast<const uint8_t*>(data);
  // Counts resends and restarts together over the whole upload and is not reset by a successful
  // chunk, so a server that keeps failing cannot hold the loop forever.
  uint32_t retries = 0;
  uint64_t reached = 0;
  std::wstring uploadUrl;
  for (;;) {
    // A new session: open it and send from the start.
    if (FAILED(hr = PrepareCloudRequest(observer, sessionUrl.c_str(), FormDigest::kRequired)) ||
        FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json")) ||
        FAILED(hr = CheckCloudResponse(request_->Post(sessionUrl.c_str(), sessionBody.data(),
                                                      static_cast<uint32_t>(sessionBody.size()), 0, nullptr)))) {
      return hr;
    }
    std::string reply;
    WQComPtr<iWQJSONItem> parsed, member;
    wchar_t* link = nullptr;
    if (FAILED(hr = ReadBody(&reply)) ||
        FAILED(hr = WQJSON_Parse(reply.data(), static_cast<uint32_t>(reply.size()), parsed.Put())) ||
        FAILED(hr = parsed->GetMember(L"uploadUrl", member.Put(), 0)) || FAILED(hr = member->GetString(&link))) {
      return hr;
    }
    // The upload address comes from the reply, so anything but a web URL is rejected before it is
    // used for a request.
    if (wqweb::Empty(link) || !IsWebUrl(link)) {
      free(link);
      return E_INVALID_DATA;
    }
    hr = BuildRequestUrl(link, 1, &raw, nullptr, nullptr);
    free(link);
    if (FAILED(hr)) {
      return hr;
    }
    uploadUrl = Take(raw);
    if (observer != nullptr) {
      observer->OnProgress(reached, size);
    }
    bool restart = false;
    for (uint64_t offset = 0; offset < size && SUCCEEDED(hr) && !restart;) {
      // With a chunk size of 10 and 25 bytes of content, the ranges would be 0-9/25, 10-19/25 and
      // 20-24/25: in the last round n is 5 and the end is 20 + 5 - 1.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, size - offset));
      const uint8_t* bytes = source != nullptr ? source + offset : chunk.get();
      if (source == nullptr) {
        uint32_t done = 0;
        if (FAILED(hr = WQFS_ReadFileAt(file.handle, chunk.get(), n, offset, &done))) {
          break;
        }
        // The size was taken once at the start and is named in each range. A short read means the
        // file has shrunk since, so the announced total can no longer be met.
        if (done < n) {
          hr = E_INTERNAL;
          break;
        }
      }
      // Three 64-bit numbers of up to 20 digits with the fixed characters take 68, so 96 leaves
      // room for the terminator.
      wchar_t range[96];
      swprintf(range, 96, L"bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(offset + n - 1), static_cast<unsigned long long>(size));
      // The observer is not attached to chunk requests, as progress for the whole content is
      // reported below after each accepted chunk.
      if (FAILED(hr = PrepareCloudRequest(nullptr, uploadUrl.c_str(), FormDigest::kRequired, true)) ||
          FAILED(hr = request_->AddHeader(L"Content-Range", range))) {
        break;
      }
      hr = CheckCloudResponse(request_->Put(uploadUrl.c_str(), bytes, n, 0, 0));
      // The offset moves only when a chunk is accepted, so a resend covers exactly the same range.
      if (SUCCEEDED(hr)) {
        offset += n;
        reached = std::max(reached, offset);
        if (observer != nullptr) {
          observer->OnProgress(offset, size);
        }
      } else if ((Retryable(hr) || hr == kHttp404 || hr == E_NOTFOUND || hr == E_WQCLOUD_RESOURCE_NOT_FOUND) &&
                 retries < kUploadRetries) {
        ++retries;
        // A lost session (404) starts over; a busy server gets the range again.
        restart = !Retryable(hr);
        // Clearing hr keeps the upload going: either the inner loop repeats this offset, or
        // restart ends it and the outer loop opens a new session.
        hr = S_OK;
      }
    }
    if (FAILED(hr)) {
      break;
    }
    if (!restart) {
      // The reply to the last chunk describes the finished file, so it is read before any other
      // request is sent.
      ItemHolder uploaded;
      if (FAILED(hr = ReadItem(&uploaded.item))) {
        break;
      }
      return ReportResult(function, target, userData, eWQCloud_Upload, &uploaded.item, 1, nullptr, 0, nullptr);
    }
  }
  // Cancel the session on the server; the upload's own failure is what counts.
  if (SUCCEEDED(PrepareCloudRequest(nullptr, uploadUrl.c_str(), FormDigest::kRequired, true))) {
    request_->Delete(uploadUrl.c_str());
  }
  return hr;
}

}  // namespace wqcloud
