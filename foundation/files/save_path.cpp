#include "foundation/wqsavepath.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "files/replace_writer.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "system/errno_result.h"

namespace {

// Catalogue texts of the subjects below.
constexpr uint32_t kResOthersLink = 0x6032A;
constexpr uint32_t kResOthersNode = 0x6032B;
constexpr uint32_t kResOthersRename = 0x6032C;

// A link of this depth is a loop, as the kernel counts.
constexpr int kMostLinks = 40;

bool Trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::wstring Wide(const std::string& text) {
  wchar_t* wide = nullptr;
  if (FAILED(WQSTR_LocaleToWide(text.c_str(), &wide))) {
    return L"?";
  }
  std::wstring out = wide;
  free(wide);
  return out;
}

// The components of path, the last one first.
void PushComponents(const std::string& path, std::vector<std::string>* stack) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) {
      parts.push_back(path.substr(at, end - at));
    }
    at = end + 1;
  }
  stack->insert(stack->end(), parts.rbegin(), parts.rend());
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// One level up from a path with no links in it: taking off its last
// component is the same as going through "..".
std::string Up(const std::string& path) {
  if (path.empty() || path == ".." || (path.size() > 2 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    return Join(path, "..");
  }
  if (path == "/") {
    return path;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::wstring WQFILE_UserName(uid_t uid) {
  std::string buffer(16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Wide(entry.pw_name);
  }
  return std::to_wstring(uid);
}

HRESULT WQFILE_ResolveSavePath(const char* path, bool followLast, std::string* resolved) {
  if (path == nullptr || *path == '\0' || resolved == nullptr) {
    return E_INVALIDARG;
  }
  try {
    std::string done = path[0] == '/' ? "/" : "";
    std::vector<std::string> rest;
    PushComponents(path, &rest);
    int links = 0;
    while (!rest.empty()) {
      const std::string part = rest.back();
      rest.pop_back();
      if (part == ".") {
        continue;
      }
      if (part == "..") {
        done = Up(done);
        continue;
      }
      const std::string next = Join(done, part);
      struct stat st {};
      if ((rest.empty() && !followLast) || lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        done = next;  // what is missing or no folder fails where it is used
        continue;
      }
      if (!Trusted(st.st_uid)) {
        WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersLink, Wide(next).c_str(),
                                   WQFILE_UserName(st.st_uid).c_str());
        return E_NOT_PERMITTED;
      }
      if (++links > kMostLinks) {
        return WQSYS_ErrnoResult(ELOOP);
      }
      std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = readlink(next.c_str(), link.data(), link.size());
      if (n < 0) {
        return WQSYS_LastErrnoResult();
      }
      if (n == 0 || static_cast<size_t>(n) >= link.size()) {
        return WQSYS_ErrnoResult(ENOENT);  // emptied or grown while read
      }
      link.resize(static_cast<size_t>(n));
      if (link[0] == '/') {
        done = "/";
      }
      PushComponents(link, &rest);
    }
    *resolved = done.empty() ? "." : done;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool WQFILE_FolderIsOwnAlone(const struct stat& folder) {
  return Trusted(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

HRESULT WQFILE_CheckSaveNode(const char* path, const struct stat& node, bool* ownAlone) {
  struct stat folder {};
  const bool alone = stat(WQFILE_FolderOf(path).c_str(), &folder) == 0 && WQFILE_FolderIsOwnAlone(folder);
  if (ownAlone != nullptr) {
    *ownAlone = alone;
  }
  if (alone || Trusted(node.st_uid)) {
    return S_OK;
  }
  WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersNode, Wide(path).c_str(),
                             WQFILE_UserName(node.st_uid).c_str());
  return E_NOT_PERMITTED;
}

HRESULT WQFILE_CheckRenameFolder(const char* path) {
  struct stat folder {};
  if (stat(WQFILE_FolderOf(path).c_str(), &folder) != 0) {
    return S_OK;  // creating there fails and says why
  }
  // The folder's owner may rename in it; others only with write
  // permission, and in a sticky folder only names they own.
  const bool othersMay =
      !Trusted(folder.st_uid) || ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0);
  if (!othersMay) {
    return S_OK;
  }
  WQERR_SetFailureSubjectRes(E_NOT_PERMITTED, kResOthersRename, Wide(path).c_str());
  return E_NOT_PERMITTED;
}
