// Cloud transfers over loopback HTTPS against the tests' drive server: the
// connector uploading a 64 MiB file through an upload session and
// downloading it to a file, beside libcurl sending the same chunks to a
// session and fetching the same content from the same server, in five
// interleaved rounds (bench/rounds.h), the download checked against its
// goal of 1.0 (the upload has none: the server, not either client, is what
// its time measures, and the server's share of a core is printed beside
// it); and the peak memory of a process that moves a 256 MiB file up and
// down through the connector, against its goal of under 64 MiB; of one
// refused a 1 GiB reply (goal: under 96 MiB above a process that reads one
// small item, the reply limit being 32 MiB); and of one listing four pages
// of 4 MiB (goal: under 8 pages above that process for what the listing
// itself holds, from the request until its completion: the connector, the
// list cache and the result; the caller's own copy from GetItems, whose
// fresh records the interface fixes, is printed beside it). Both sides
// keep their connection from one request to the next. A download ends
// durable on both sides: the peer syncs its file and then the folder, as
// the connector does after its rename. The peer writes as curl's own tool
// does, through a stdio stream; a second download row, without a goal, has
// it write each piece with write(2) as the tests' request object does, so
// the two sides differ only by the connector's own work (the request for
// the item's size, the private file and its rename). The server serves
// downloads from memory; the processor time it spends during each side's
// downloads is read from /proc and printed as a share of one core, with
// the goal that it stays under 0.8 for both sides: then the server is not
// what the download rows measure. Exits with 1 when a goal is missed.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rounds.h"
#include "support/curl_request.h"
#include "web/wqcloudconn.h"
#include "web/wqhttp.h"
#include "web/wqwebauth.h"

namespace {

constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kBigSize = 256ull << 20;
constexpr uint32_t kChunk = 5u << 20;
const char kToken[] = "bench-token";

std::string g_folder;
std::string g_base;  // https://127.0.0.1:<port>
pid_t g_server = -1;
int g_serverInput = -1;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA, a certificate for 127.0.0.1 and the server, started once.
bool StartServer(const char* script) {
  char pattern[] = "/tmp/cloud_transfer_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return false;
  }
  g_folder = pattern;
  const std::string ca = g_folder + "/ca.pem", caKey = g_folder + "/ca.key", key = g_folder + "/server.key",
                    csr = g_folder + "/server.csr", cert = g_folder + "/server.pem", ext = g_folder + "/ext.cnf";
  FILE* f = fopen(ext.c_str(), "w");
  if (f == nullptr) {
    return false;
  }
  fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
  fclose(f);
  if (!Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            caKey, "-out", ca, "-days", "2", "-subj", "/CN=bench CA"}) ||
      !Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
            csr, "-subj", "/CN=127.0.0.1"}) ||
      !Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
            "2", "-extfile", ext})) {
    return false;
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    return false;
  }
  g_server = fork();
  if (g_server == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl("/usr/bin/python3", "python3", script, cert.c_str(), key.c_str(), kToken, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  g_serverInput = in[1];
  FILE* reader = fdopen(out[0], "r");
  char line[64] = {0};
  int port = 0;
  bool started = reader != nullptr && fgets(line, sizeof line, reader) != nullptr && sscanf(line, "PORT %d", &port) == 1;
  if (reader != nullptr) {
    fclose(reader);
  }
  if (!started) {
    return false;
  }
  g_base = "https://127.0.0.1:" + std::to_string(port);
  webtest::InstallCurlRequests(ca);
  return true;
}

void StopServer() {
  if (g_serverInput >= 0) {
    close(g_serverInput);
  }
  if (g_server > 0) {
    int status = 0;
    waitpid(g_server, &status, 0);
  }
}

// Signs with the token the server was started with.
class BenchAuth final : public CWQInternalComRootTpl<BenchAuth>, public virtual iWQWebAuth {
 public:
  using Interfaces = WQInterfaces<BenchAuth, iWQWebAuth>;
  HRESULT Load(REFGUID) override { return E_NOTIMPL; }
  HRESULT GetAuthType(int32_t* type) override {
    *type = eWQWebAuth_OAuth2;
    return S_OK;
  }
  HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t*) override {
    return request->AddHeader(L"Authorization", L"Bearer bench-token");
  }
  HRESULT CheckResponse(iWQHttpRequest*, int32_t*, int32_t*) override { return S_OK; }
  HRESULT Refresh() override { return S_OK; }
  HRESULT GetId(GUID* id) override {
    *id = GUID{};
    return S_OK;
  }
  HRESULT SaveConfig() override { return S_OK; }
  HRESULT GetSaveAccess(int32_t*) override { return S_OK; }
  HRESULT SetSaveAccess(int32_t) override { return S_OK; }
};

WQComPtr<iWQCloudFile> Connector() {
  WQComPtr<iWQWebAuth> auth;
  WQComPtr<iWQHttpRequest> request;
  WQComPtr<iWQCloudDrive> drive;
  WQComPtr<iWQCloudFile> file;
  if (FAILED(BenchAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(auth.Put()))) ||
      FAILED(WQWEB_CreateHttpRequest(request.Put())) || FAILED(WQCLOUD_CreateConnector(drive.Put()))) {
    return file;
  }
  const std::wstring site = Wide(g_base + "/sites/team");
  WQCloudAttachInfo info{auth.Get(), request.Get(), site.c_str()};
  if (SUCCEEDED(drive->Attach(&info))) {
    drive.As(&file);
  }
  return file;
}

// A file of the given size written a chunk at a time (no buffer of its size).
std::string MakeFile(const char* name, uint64_t size) {
  const std::string path = g_folder + "/" + name;
  std::vector<char> chunk(1u << 20);
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (uint64_t done = 0; fd >= 0 && done < size; done += chunk.size()) {
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      break;
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return path;
}

HRESULT KeepId(void* out, iWQCloudRequestResult* result) {
  uint32_t count = 0;
  WQCloudItem** items = nullptr;
  if (SUCCEEDED(result->GetItems(&count, &items)) && count == 1 && items[0]->id != nullptr) {
    *static_cast<std::wstring*>(out) = items[0]->id;
  }
  WQCLOUD_FreeItems(items, count);
  return S_OK;
}

HRESULT KeepPath(void* out, iWQCloudRequestResult* result) {
  uint32_t count = 0;
  WQCloudItem** items = nullptr;
  if (SUCCEEDED(result->GetItems(&count, &items)) && count == 1 && items[0]->webUrl != nullptr) {
    const std::wstring w = items[0]->webUrl;
    *static_cast<std::string*>(out) = std::string(w.begin(), w.end());
  }
  WQCLOUD_FreeItems(items, count);
  return S_OK;
}

const wchar_t kFolder[] = L"/drives/b!D1/items/F";

// One upload and one download of the file through the connector; the id of
// what was uploaded, empty on failure.
std::wstring Upload(iWQCloudFile* file, const std::string& path, const wchar_t* name) {
  std::wstring id;
  file->UploadFile(Wide(path).c_str(), kFolder, name, 1, &KeepId, nullptr, &id, nullptr);
  return id;
}

bool DownloadTo(iWQCloudFile* file, const std::wstring& id) {
  std::string local;
  if (FAILED(file->DownloadToFile((L"/drives/b!D1/items/" + id).c_str(), 0, 0, &KeepPath, nullptr, &local,
                                  nullptr)) ||
      local.empty()) {
    return false;
  }
  unlink(local.c_str());
  return true;
}

std::wstring g_uploaded;  // what the download benchmarks fetch

// Processor time (user and system, all its threads, those gone included)
// the server process has used, in seconds.
double ServerCpuSeconds() {
  std::ifstream f("/proc/" + std::to_string(g_server) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (fields.size() < 13) {
    return 0;
  }
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's processor time and the wall time of each side's downloads.
struct ServerLoad {
  double cpu = 0;
  double wall = 0;
};
ServerLoad g_oursLoad, g_curlLoad, g_oursUploadLoad, g_curlUploadLoad;

// Adds the server's share while it lives.
class LoadMeter {
 public:
  explicit LoadMeter(ServerLoad* into)
      : into_(into), cpu_(ServerCpuSeconds()), start_(std::chrono::steady_clock::now()) {}
  ~LoadMeter() {
    into_->cpu += ServerCpuSeconds() - cpu_;
    into_->wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  ServerLoad* into_;
  double cpu_;
  std::chrono::steady_clock::time_point start_;
};

void BM_Ours_Upload(benchmark::State& state) {
  WQComPtr<iWQCloudFile> file = Connector();
  const std::string source = g_folder + "/source.bin";
  LoadMeter meter(&g_oursUploadLoad);
  for (auto _ : state) {
    g_uploaded = Upload(file.Get(), source, L"bench.bin");
    if (g_uploaded.empty()) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Ours_Download(benchmark::State& state) {
  WQComPtr<iWQCloudFile> file = Connector();
  WQComPtr<iWQCloudDrive> drive;
  file.As(&drive);
  const std::wstring folder = Wide(g_folder);
  file->SetDownloadFolder(folder.c_str());
  LoadMeter meter(&g_oursLoad);
  for (auto _ : state) {
    if (g_uploaded.empty() || !DownloadTo(file.Get(), g_uploaded)) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// As curl's own tool writes: through the stream's buffer.
size_t ToStream(char* data, size_t size, size_t count, void* target) {
  return fwrite(data, size, count, static_cast<FILE*>(target)) * size;
}

// Each piece as it comes, with write(2), as the tests' request object does.
size_t ToDescriptor(char* data, size_t size, size_t count, void* target) {
  const int fd = fileno(static_cast<FILE*>(target));
  size_t left = size * count;
  while (left != 0) {
    const ssize_t n = write(fd, data, left);
    if (n <= 0) {
      return 0;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

// One handle for all requests of a benchmark, so libcurl keeps its
// connection between them as the connector's request object does.
class Handle {
 public:
  Handle() : curl_(curl_easy_init()) {}
  ~Handle() { curl_easy_cleanup(curl_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* Get() const { return curl_; }

 private:
  CURL* curl_;
};

CURL* Easy(const Handle& handle, const std::string& url, curl_slist* headers) {
  CURL* curl = handle.Get();
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, (g_folder + "/ca.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  return curl;
}

// libcurl alone: a session, the same 5 MiB chunks read from the same file.
bool CurlUpload(const Handle& handle, const std::string& source) {
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // The server wants the form digest on changes.
  std::string reply;
  CURL* curl = Easy(handle, g_base + "/sites/team/_api/contextinfo", headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  const size_t at = reply.find("\"FormDigestValue\": \"");
  if (!ok || at == std::string::npos) {
    curl_slist_free_all(headers);
    return false;
  }
  const std::string digest = reply.substr(at + 20, reply.find('"', at + 20) - at - 20);
  headers = curl_slist_append(headers, ("X-RequestDigest: " + digest).c_str());
  reply.clear();
  curl = Easy(handle, g_base + "/sites/team/_api/v2.0/drives/b!D1/items/F:/curl.bin:/createUploadSession", headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"item":{"@name.conflictBehavior":"replace"}})");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  ok = curl_easy_perform(curl) == CURLE_OK;
  const size_t u = reply.find("\"uploadUrl\": \"");
  if (!ok || u == std::string::npos) {
    curl_slist_free_all(headers);
    return false;
  }
  const std::string upload = reply.substr(u + 14, reply.find('"', u + 14) - u - 14);
  std::vector<char> chunk(kChunk);
  int fd = open(source.c_str(), O_RDONLY);
  for (uint64_t offset = 0; ok && offset < kSize; offset += kChunk) {
    const uint64_t n = std::min<uint64_t>(kChunk, kSize - offset);
    ok = pread(fd, chunk.data(), n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    char range[96];
    snprintf(range, sizeof range, "Content-Range: bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(offset + n - 1), static_cast<unsigned long long>(kSize));
    curl_slist* put = curl_slist_append(nullptr, range);
    reply.clear();
    curl = Easy(handle, upload, put);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, chunk.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    long status = 0;
    ok = ok && curl_easy_perform(curl) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status < 300;
    curl_slist_free_all(put);
  }
  close(fd);
  curl_slist_free_all(headers);
  return ok;
}

// The content into a file made durable as the connector makes its own: the
// bytes synced, then the folder that holds the new name.
bool CurlDownload(const Handle& handle, const std::wstring& id, curl_write_callback write) {
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  const std::string target = g_folder + "/curl-download.bin";
  FILE* out = fopen(target.c_str(), "wb");
  CURL* curl = Easy(handle,
                    g_base + "/sites/team/_api/v2.0/drives/b!D1/items/" + std::string(id.begin(), id.end()) +
                        "/content",
                    headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  long status = 0;
  bool ok = out != nullptr && curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  if (out != nullptr) {
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    const int folder = open(g_folder.c_str(), O_RDONLY | O_DIRECTORY);
    ok = folder >= 0 && fsync(folder) == 0 && ok;
    if (folder >= 0) {
      close(folder);
    }
  }
  unlink(target.c_str());
  return ok;
}

void BM_Curl_Upload(benchmark::State& state) {
  const std::string source = g_folder + "/source.bin";
  const Handle handle;
  LoadMeter meter(&g_curlUploadLoad);
  for (auto _ : state) {
    if (!CurlUpload(handle, source)) {
      state.SkipWithError("curl upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void CurlDownloads(benchmark::State& state, curl_write_callback write) {
  const Handle handle;
  LoadMeter meter(&g_curlLoad);
  for (auto _ : state) {
    if (g_uploaded.empty() || !CurlDownload(handle, g_uploaded, write)) {
      state.SkipWithError("curl download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Curl_Download(benchmark::State& state) { CurlDownloads(state, &ToStream); }
void BM_Curl_DownloadUnbuffered(benchmark::State& state) { CurlDownloads(state, &ToDescriptor); }

constexpr double kTargetPeakMiB = 64;

// Moves a 256 MiB file up and down in a child process that has touched
// nothing large before; its peak resident size in MiB, or -1.
double PeakOfBigTransfer() {
  const std::string big = MakeFile("big.bin", kBigSize);
  pid_t pid = fork();
  if (pid == 0) {
    WQComPtr<iWQCloudFile> file = Connector();
    const std::wstring folder = Wide(g_folder);
    bool ok = file && SUCCEEDED(file->SetDownloadFolder(folder.c_str()));
    std::wstring id = ok ? Upload(file.Get(), big, L"big.bin") : std::wstring();
    ok = !id.empty() && DownloadTo(file.Get(), id);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(big.c_str());
    return -1;
  }
  unlink(big.c_str());
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak resident size in MiB of a child process that runs work, which
// must succeed; -1 when it fails.
double PeakOf(bool (*work)(iWQCloudFile* file)) {
  pid_t pid = fork();
  if (pid == 0) {
    WQComPtr<iWQCloudFile> file = Connector();
    _exit(file && work(file.Get()) ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One small item: what any child process holds.
bool SmallItem(iWQCloudFile* file) {
  return SUCCEEDED(file->GetItem(L"/drives/b!D1/items/C0", nullptr, nullptr, nullptr));
}

// A listing page of 1 GiB: refused once past the reply limit.
bool HugeReply(iWQCloudFile* file) {
  return file->ListChildren(L"/drives/b!D1/items/HUGE", nullptr, nullptr, nullptr, 0) == E_INVALID_DATA;
}

HRESULT CountItems(void* out, iWQCloudRequestResult* result) {
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = result->GetItems(&count, &items);
  if (SUCCEEDED(hr)) {
    *static_cast<uint32_t*>(out) = count;
    WQCLOUD_FreeItems(items, count);
  }
  return hr;
}

constexpr uint32_t kListed = 4 * 7400;

// A listing of four pages of about 4 MiB each, the caller taking its copy.
bool FourPages(iWQCloudFile* file) {
  uint32_t count = 0;
  return SUCCEEDED(file->ListChildren(L"/drives/b!D1/items/BIG4", &CountItems, nullptr, &count, 0)) &&
         count == kListed;
}

// The same listing whose completion takes no copy: what the listing holds.
bool FourPagesNoCopy(iWQCloudFile* file) {
  bool reported = false;
  const auto seen = [](void* out, iWQCloudRequestResult* result) -> HRESULT {
    *static_cast<bool*>(out) = result->GetStatus() == eWQCloud_ListChildren;
    return S_OK;
  };
  return SUCCEEDED(file->ListChildren(L"/drives/b!D1/items/BIG4", seen, nullptr, &reported, 0)) && reported;
}

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap bytes the caller's GetItems copy of the listing takes, written
// by the child into memory it shares with the parent.
double* g_copyBytes = nullptr;

bool MeasureCopy(iWQCloudFile* file) {
  const auto measure = [](void* out, iWQCloudRequestResult* result) -> HRESULT {
    WQCloudItem** items = nullptr;
    uint32_t count = 0;
    const size_t before = HeapInUse();
    HRESULT hr = result->GetItems(&count, &items);
    *g_copyBytes = static_cast<double>(HeapInUse() - before);
    *static_cast<uint32_t*>(out) = count;
    WQCLOUD_FreeItems(items, count);
    return hr;
  };
  uint32_t count = 0;
  return SUCCEEDED(file->ListChildren(L"/drives/b!D1/items/BIG4", measure, nullptr, &count, 0)) && count == kListed;
}

}  // namespace

int main(int argc, char** argv) {
  // The server script sits beside the tests in the source tree.
  const std::string script = std::string(VYR_SOURCE_DIR) + "/web/tests/support/oauth_server.py";
  signal(SIGPIPE, SIG_IGN);
  if (!StartServer(script.c_str())) {
    std::fprintf(stderr, "the drive server did not start\n");
    return 1;
  }
  const double peak = PeakOfBigTransfer();
  // What a server decides: a reply far above the reply limit, a listing of
  // large pages; each beside a child that reads one small item.
  void* shared = mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  g_copyBytes = shared != MAP_FAILED ? static_cast<double*>(shared) : nullptr;
  const double base = PeakOf(&SmallItem), huge = PeakOf(&HugeReply), listing = PeakOf(&FourPagesNoCopy),
               pages = PeakOf(&FourPages), copied = g_copyBytes != nullptr ? PeakOf(&MeasureCopy) : -1;
  const double copyMiB = copied >= 0 ? *g_copyBytes / (1u << 20) : -1;
  MakeFile("source.bin", kSize);
  {
    // The downloads fetch what this upload put, whichever rows run.
    WQComPtr<iWQCloudFile> file = Connector();
    g_uploaded = file ? Upload(file.Get(), g_folder + "/source.bin", L"bench.bin") : std::wstring();
  }
  benchmark::Initialize(&argc, argv);
  constexpr int kRounds = 5;
  const std::vector<rounds::Pair> pairs = {
      // No goal: the server stores what it receives at a few tens of MB/s
      // and is busy for most of either side's upload (its share is printed
      // below), while each client uses a few hundredths of it; the ratio is
      // the server's variation from round to round, not the connector's.
      {"upload 64 MiB / curl", BM_Ours_Upload, BM_Curl_Upload, 0},
      {"download 64 MiB / curl", BM_Ours_Download, BM_Curl_Download, 1.0},
      // Written as the request object writes, the peer is the transport
      // under the connector without it: what is left is the connector's cost.
      {"download 64 MiB / curl, write(2)", BM_Ours_Download, BM_Curl_DownloadUnbuffered, 0},
  };
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  const bool small = peak >= 0 && peak < kTargetPeakMiB;
  std::printf("peak memory of a process moving 256 MiB up and down: %.1f MiB, %s the %.0f MiB goal\n", peak,
              small ? "meets" : "misses", kTargetPeakMiB);
  met = met && small;
  // The reply limit is 32 MiB: a refused reply holds at most that much.
  constexpr double kHugeGoalMiB = 96, kPage = 4.0, kPagesGoal = 8;
  const bool hugeMet = base >= 0 && huge >= 0 && huge - base < kHugeGoalMiB;
  std::printf("peak memory of a process refused a 1 GiB reply: %.1f MiB, %.1f MiB above one that reads a small item"
              " (goal under %.0f MiB): %s\n",
              huge, huge - base, kHugeGoalMiB, hugeMet ? "met" : "MISSED");
  const bool pagesMet = base >= 0 && listing >= 0 && (listing - base) / kPage < kPagesGoal;
  std::printf("peak memory of a process listing 4 pages of 4 MiB (%u items), what the listing holds (connector, list"
              " cache, result) until its completion: %.1f MiB, %.1f MiB or %.1f pages above one that reads a small"
              " item (goal under %.0f pages): %s\n",
              kListed, listing, listing - base, (listing - base) / kPage, kPagesGoal, pagesMet ? "met" : "MISSED");
  std::printf("  the caller's GetItems copy of that listing (fresh records the caller owns, fixed by the interface):"
              " %.1f MiB or %.1f pages; peak of a process that also takes it: %.1f MiB, %.1f pages above\n",
              copyMiB, copyMiB / kPage, pages, (pages - base) / kPage);
  met = met && hugeMet && pagesMet;
  constexpr double kServerShareGoal = 0.8;
  for (const auto& [side, load] : {std::pair<const char*, ServerLoad>{"ours", g_oursLoad}, {"curl", g_curlLoad}}) {
    const double share = load.wall > 0 ? load.cpu / load.wall : -1;
    const bool idle = share >= 0 && share < kServerShareGoal;
    std::printf("server processor time during the %s downloads: %.2f of one core (%.2f s in %.2f s), goal under %.1f "
                "(not the bottleneck): %s\n",
                side, share, load.cpu, load.wall, kServerShareGoal, idle ? "met" : "MISSED");
    met = met && idle;
  }
  for (const auto& [side, load] :
       {std::pair<const char*, ServerLoad>{"ours", g_oursUploadLoad}, {"curl", g_curlUploadLoad}}) {
    std::printf("server processor time during the %s uploads: %.2f of one core (%.2f s in %.2f s), no goal (the upload"
                " row's bottleneck)\n",
                side, load.wall > 0 ? load.cpu / load.wall : -1, load.cpu, load.wall);
  }
  if (g_copyBytes != nullptr) {
    munmap(g_copyBytes, sizeof(double));
  }
  unlink((g_folder + "/source.bin").c_str());
  StopServer();
  webtest::InstallCurlRequests("");
  Run({"rm", "-rf", "--", g_folder});
  benchmark::Shutdown();
  return met ? 0 : 1;
}
