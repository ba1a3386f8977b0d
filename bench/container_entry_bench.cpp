// A 256 MiB container entry written and read, with and without compression,
// beside `openssl enc -aes-256-cbc` and `gzip -6` on a plain file of the same
// bytes, in interleaved rounds. The write rows time what an import does: a
// plain file imported into a new container with WQVYR_ImportFile and the
// container closed (the container made beforehand, untimed); the peers'
// output is synced inside their timing, so both sides end with their bytes
// on the disk. After the ratios, the syncs each side made per entry. The
// read rows read an entry through the entry stream (AES-256 in CBC-stream
// units, SHA-256 unit checksums, entry-MAC version 2) and discard what they
// read on both sides: our reader drops each chunk, the peers write to
// /dev/null. One more read row sets the entry read against its limit in
// this process: the container file's first 256 MiB read with pread, each
// 512-byte unit digested by the same SHA-256 the entry's checksum uses and
// deciphered by the same AES-CBC, nothing else (goal: the read within 1.15
// times of it).
// Last, the default extraction: 1 GiB of bytes that do not compress,
// imported into a container with WQVYR_ImportFile at the default flags and
// compression level (untimed), then WQVYR_ExtractFile to a file, container
// opened beforehand, beside `openssl enc -d -aes-256-cbc` of the same bytes
// to a file; both read a warm page cache and end with their output durable:
// ours syncs the file it writes and, after its rename, the folder; the peer's
// file and then its folder are synced inside its timing. Ours also checks the entry's MAC over SHA-256 unit digests and
// inflates (stored blocks, Adler-32 checked); the open, untimed, checks the
// whole-file seal. Beside it the machine's limit as for the read rows, over
// the container's first 1 GiB.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfengine.h"
#include "cfstorage/cfobjects.h"
#include "container/wqvyr.h"
#include "container/wqyfscat.h"
#include "container/wqyfsstream.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/hash.h"
#include "cryptocore/wqcc.h"
#include "cryptocore/provider.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "rounds.h"
#include "work_folder.h"

extern char** environ;

namespace {

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kChunk = 1u << 20;
const uint8_t kRoot[16] = {};

// Under TMPDIR (/tmp when unset); a tmpfs there keeps the disk out of the
// comparison. Empty when it cannot be made.
std::string Folder() {
  static std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/container_entry_bench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    const char* made = mkdtemp(buffer.data());
    return std::string(made != nullptr ? made : "");
  }();
  return folder;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Text-like bytes, so compression has something to do.
const std::vector<char>& Chunk() {
  static std::vector<char> chunk = [] {
    static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta ", "eta ", "0x1F "};
    std::vector<char> c;
    uint32_t x = 7;
    while (c.size() < kChunk) {
      x = x * 1103515245u + 12345u;
      const char* w = words[(x >> 16) % 8];
      c.insert(c.end(), w, w + strlen(w));
    }
    c.resize(kChunk);
    return c;
  }();
  return chunk;
}

const uint8_t kKey[32] = {0x10, 0x17, 0x1E, 0x25, 0x2C, 0x33, 0x3A, 0x41, 0x48, 0x4F, 0x56, 0x5D, 0x64, 0x6B, 0x72, 0x79,
                          0x80, 0x87, 0x8E, 0x95, 0x9C, 0xA3, 0xAA, 0xB1, 0xB8, 0xBF, 0xC6, 0xCD, 0xD4, 0xDB, 0xE2, 0xE9};
const uint8_t kIv[16] = {0xA0, 0xAD, 0xBA, 0xA7, 0x94, 0x99, 0x8E, 0x83, 0xF8, 0xF5, 0xE2, 0xEF, 0xDC, 0xD1, 0xC6, 0xCB};

// The container services an entry stream needs, over the software provider.
class Host : public CWQInternalComRootTpl<Host>, public virtual iYFSEntryHost {
 public:
  using Interfaces = WQInterfaces<Host>;

  bool Start() {
    rows_.assign(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    std::wstring d = Wide(Folder());
    if (FAILED(WQPOL_Init(L"/nonexistent/p.xml", L"/nonexistent/u.xml", L"vyr_pro", WQPOL_ProductDefinitions(),
                          rows_.data(), kWQPolicyRowCount, WQPOL_ProductTechnicalNames())) ||
        FAILED(WQPOL_BeginOverrides()) ||
        FAILED(WQREG_SetFilePaths((d + L"/m.registry").c_str(), (d + L"/u.registry").c_str(),
                                  (d + L"/s.registry").c_str()))) {
      return false;
    }
    WQComPtr<IWQCA2> ca2;
    WQComPtr<IWQCA6> ca6;
    if (FAILED(WQCA_CreateCryptoAccess(&ca_)) || FAILED(ca_->QueryInterface(IWQCA2::kIid, ca2.PutVoid())) ||
        FAILED(ca2->Initialize(WQCA_INIT_SOFTWARE)) || FAILED(WQCC_InitProviderTable(&provider_)) ||
        FAILED(ca_->QueryInterface(IWQCA6::kIid, ca6.PutVoid()))) {
      return false;
    }
    uint8_t id[16] = {1};
    WQBstr v = WQBSTR_AllocBytes(kKey, 32);
    uint64_t handle = 0;
    bool ok = SUCCEEDED(ca6->ImportKey(1, id, v, &handle));
    uint8_t macId[16] = {2};
    ok = ok && SUCCEEDED(ca6->ImportKey(1, macId, v, &macKey_));
    WQBSTR_Free(v);
    if (!ok || FAILED(WQACC_CreateEncKey(key_.Put()))) {
      return false;
    }
    key_->SetId(id);
    key_->SetAlgorithm(103);
    key_->SetKeySize(32);
    key_->SetIvBytes(kIv, 16);
    key_->SetHandle(handle);
    return SUCCEEDED(WQYFS_CreateCatalog(cat_.Put())) && SUCCEEDED(cat_->Attach(this, ca_)) &&
           SUCCEEDED(cat_->SetContainerKey(key_.Get()));
  }

  int32_t IsReadOnly() override { return 0; }
  HRESULT GetCatalog(iYFSCat** out) override {
    cat_->AddRef();
    *out = cat_.Get();
    return S_OK;
  }
  HRESULT GetCompressionLevel(uint32_t* level) override {
    *level = compression;
    return S_OK;
  }
  uint32_t GetControlKind() override { return 2; }
  HRESULT GetContentKey(iEncryptionKey** out) override {
    key_->AddRef();
    *out = key_.Get();
    return S_OK;
  }
  HRESULT EncryptEntryBlock(uint64_t u, uint32_t unit, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                            uint32_t n, uint8_t* out, uint32_t outLength) override {
    return provider_.EncryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), u, unit, iv, ivLength, in, n, out,
                                      outLength);
  }
  HRESULT DecryptEntryBlock(uint64_t u, uint32_t unit, const uint8_t* iv, uint32_t ivLength, const uint8_t* in,
                            uint32_t n, uint8_t* out, uint32_t outLength) override {
    return provider_.DecryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), u, unit, iv, ivLength, in, n, out,
                                      outLength);
  }
  HRESULT VerifyEntryMac(const uint8_t id[16], uint32_t kind, const uint8_t* checksum, uint32_t length) override {
    WQBstr stored = nullptr;
    HRESULT hr = cat_->GetEntryBlobs(id, nullptr, &stored);
    WQBstr mac = nullptr;
    if (SUCCEEDED(hr)) {
      hr = WQYFS_ComputeEntryMac(ca_, id, macKey_, kind, checksum, length, &mac);
    }
    bool same = SUCCEEDED(hr) && WQBSTR_ByteLen(mac) == WQBSTR_ByteLen(stored) &&
                memcmp(mac, stored, WQBSTR_ByteLen(mac)) == 0;
    WQBSTR_Free(mac);
    WQBSTR_Free(stored);
    return FAILED(hr) ? hr : same ? S_OK : static_cast<HRESULT>(0x807B1238u);
  }

  iYFSCat* cat() { return cat_.Get(); }
  uint64_t macKey() const { return macKey_; }
  uint32_t compression = 0;

 private:
  std::vector<WQPolicyValueRow> rows_;
  IWQCA* ca_ = nullptr;
  WQCryptoProviderTable provider_{};
  WQComPtr<iEncryptionKey> key_;
  uint64_t macKey_ = 0;
  WQComPtr<iYFSCat> cat_;
};

Host* TheHost() {
  static Host* host = [] {
    auto* h = new Host();
    h->AddRef();
    return h->Start() ? h : nullptr;
  }();
  return host;
}

struct Entry {
  WQComPtr<IStorage> root;
  uint8_t id[16] = {};
  std::wstring name;
};

// An entry of kSize bytes, written in 1 MiB pieces in one batch, as the
// product stores an entry, its MACs recorded.
bool WriteEntry(uint32_t level, const std::string& file, Entry* e) {
  Host* host = TheHost();
  host->compression = level;
  if (FAILED(WQSTG_CreateStorageFile(Wide(file).c_str(), WQCFB_CREATE_ALWAYS, IID_IStorage, e->root.Put()))) {
    return false;
  }
  uint64_t size = kSize;
  std::wstring entryName = L"entry" + std::to_wstring(level) + Wide(file);
  if (FAILED(host->cat()->AddEntry(entryName.c_str(), kRoot, 0, &size, nullptr, nullptr, nullptr, 0, e->id,
                                   nullptr))) {
    return false;
  }
  wchar_t* name = nullptr;
  WQYFS_GetEntryStreamName(e->id, &name);
  e->name = name;
  free(name);
  WQComPtr<IWQCFBATCH> batch;
  if (FAILED(e->root.As(&batch)) || FAILED(batch->BeginBatch())) {
    return false;
  }
  IStream* raw = nullptr;
  if (FAILED(e->root->CreateStream(e->name.c_str(), 0x12, 0, 0, &raw))) {
    batch->EndBatch();
    return false;
  }
  WQComPtr<IStream> s;
  bool ok = SUCCEEDED(WQYFS_CreateEntryStream(2, host, raw, e->id, 3, s.Put()));
  raw->Release();
  for (uint64_t done = 0; ok && done < kSize; done += kChunk) {
    uint32_t put = 0;
    ok = SUCCEEDED(s->Write(Chunk().data(), kChunk, &put)) && put == kChunk;
  }
  ok = ok && SUCCEEDED(s->Seek(0, STREAM_SEEK_SET, nullptr)) && SUCCEEDED(s->Commit(0));
  WQComPtr<iYFSStreamInfo> info;
  WQBstr plain = nullptr;
  WQBstr stored = nullptr;
  ok = ok && SUCCEEDED(s.As(&info)) && SUCCEEDED(info->GetStreamInfo(&plain, &stored, nullptr)) &&
       SUCCEEDED(host->cat()->SetEntryBlobs(e->id, host->macKey(), plain, stored));
  WQBSTR_Free(plain);
  WQBSTR_Free(stored);
  s.Reset();
  return SUCCEEDED(batch->EndBatch()) && ok;
}

bool ReadEntry(uint32_t level, Entry* e) {
  Host* host = TheHost();
  host->compression = level;
  IStream* raw = nullptr;
  if (FAILED(e->root->OpenStream(e->name.c_str(), nullptr, 0x10, 0, &raw))) {
    return false;
  }
  WQComPtr<IStream> s;
  bool ok = SUCCEEDED(WQYFS_CreateEntryStream(2, host, raw, e->id, 3, s.Put()));
  raw->Release();
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (HRESULT hr = S_OK; ok && hr == S_OK;) {
    uint32_t got = 0;
    hr = s->Read(buf.data(), kChunk, &got);
    ok = SUCCEEDED(hr);
    total += got;
  }
  return ok && total == kSize && SUCCEEDED(s->Commit(0));
}

int Run(const std::vector<std::string>& argv, const std::string& out = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  work_folder::g_child = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  work_folder::g_child = 0;
  return status;
}

// The container syncs what it stores before its commit; a peer writer's
// output is synced too, inside its timing, so both sides pay for the disk.
bool SyncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = fdatasync(fd) == 0;
  close(fd);
  return ok;
}

// An extraction makes a new name durable too: the file, then its folder.
bool SyncFileAndFolder(const std::string& path) {
  bool ok = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = fsync(fd) == 0;
    close(fd);
  }
  fd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ok = fsync(fd) == 0 && ok;
  close(fd);
  return ok;
}

std::string PlainFile() {
  static std::string path = [] {
    std::string p = Folder() + "/plain";
    FILE* f = fopen(p.c_str(), "wb");
    for (uint64_t done = 0; f != nullptr && done < kSize; done += kChunk) {
      fwrite(Chunk().data(), 1, kChunk, f);
    }
    if (f != nullptr) {
      fclose(f);
    }
    return p;
  }();
  return path;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The syncs a store makes: the engine's commits and compactions, counted.
int64_t g_syncs = 0;
int CountedCommitSync(int fd) {
  ++g_syncs;
  return fdatasync(fd);
}
int CountedCompactSync(int fd) {
  ++g_syncs;
  return fsync(fd);
}

// Syncs of each timed import by compression level; a peer syncs once.
std::map<uint32_t, std::vector<int64_t>> g_importSyncs;

// The handle functions over the same policy and registry files as the host.
bool HandlesReady() {
  static bool ready = [] {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) {
      key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
    }
    return TheHost() != nullptr && SUCCEEDED(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher())) &&
           SUCCEEDED(WQPROT_SetRecordKeyOverride(key, sizeof key)) && SUCCEEDED(WQVYR_Initialize());
  }();
  return ready;
}

// A new container at path with one password access, its entries compressed
// at level (the user's setting a new container takes).
bool NewContainer(uint32_t level, const std::string& path, WQVyrHandle* h) {
  unlink(path.c_str());
  uint8_t id[16];
  return SUCCEEDED(WQREG_WriteDwordAt(WQREG_HKEY_USER_PRODUCT, L"Specials", L"SpecialCompressLevel", level)) &&
         SUCCEEDED(WQVYR_Create(Wide(path).c_str(), 0, nullptr, h)) &&
         SUCCEEDED(WQVYR_AddPasswordAccess(*h, L"owner", L"Owner-Pass-2024!x", id));
}

void EntryWrite(benchmark::State& state, uint32_t level) {
  if (!HandlesReady()) {
    state.SkipWithError("no container functions");
    return;
  }
  const std::wstring source = Wide(PlainFile());
  const std::string path = Folder() + "/w" + std::to_string(level) + ".vyr";
  for (auto _ : state) {
    state.PauseTiming();
    WQVyrHandle h = nullptr;
    if (!NewContainer(level, path, &h)) {
      if (h != nullptr) {
        WQVYR_Close(h, nullptr, nullptr);
      }
      state.SkipWithError("container not made");
      return;
    }
    g_syncs = 0;
    cfengine::g_commitSync = CountedCommitSync;
    cfengine::g_compactSync = CountedCompactSync;
    state.ResumeTiming();
    const bool imported = SUCCEEDED(WQVYR_ImportFile(h, source.c_str(), L"entry", 0, nullptr, nullptr));
    const bool closed = SUCCEEDED(WQVYR_Close(h, nullptr, nullptr));
    state.PauseTiming();
    cfengine::g_commitSync = fdatasync;
    cfengine::g_compactSync = fsync;
    g_importSyncs[level].push_back(g_syncs);
    unlink(path.c_str());
    state.ResumeTiming();
    if (!imported || !closed) {
      state.SkipWithError("import failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void EntryRead(benchmark::State& state, uint32_t level) {
  if (TheHost() == nullptr) {
    state.SkipWithError("no crypto access object");
    return;
  }
  Entry e;
  if (!WriteEntry(level, Folder() + "/r" + std::to_string(level) + ".cf", &e)) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    if (!ReadEntry(level, &e)) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The machine's own limit for an entry read's work, from OpenSSL rather than
// our primitives: the first size bytes of the file read with pread in 1 MiB
// pieces, SHA-256 over every 512-byte unit (with a unit's 24-byte head) and
// AES-256-CBC over each piece, with OpenSSL's EVP.
void OpensslLimit(benchmark::State& state, const std::string& container, uint64_t size) {
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  bool ok = !container.empty() && sha != nullptr && aes != nullptr && md != nullptr && cipher != nullptr;
  std::vector<uint8_t> in(kChunk);
  std::vector<uint8_t> out(kChunk + 32);
  uint8_t head[24] = {};
  uint8_t sum[32] = {};
  for (auto _ : state) {
    const int fd = ok ? open(container.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = fd >= 0;
    for (uint64_t at = 0; ok && at < size; at += kChunk) {
      ok = pread(fd, in.data(), kChunk, static_cast<off_t>(at)) == static_cast<ssize_t>(kChunk);
      for (uint32_t u = 0; ok && u < kChunk / 512; ++u) {
        uint8_t digest[32];
        head[0] = static_cast<uint8_t>(u);
        ok = EVP_DigestInit_ex2(md, sha, nullptr) == 1 && EVP_DigestUpdate(md, head, sizeof head) == 1 &&
             EVP_DigestUpdate(md, in.data() + 512 * u, 512) == 1 && EVP_DigestFinal_ex(md, digest, nullptr) == 1;
        sum[u % 32] ^= digest[u % 32];
      }
      int n = 0;
      ok = ok && EVP_DecryptInit_ex2(cipher, aes, kKey, kIv, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
           EVP_DecryptUpdate(cipher, out.data(), &n, in.data(), static_cast<int>(kChunk)) == 1;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(out.data());
    if (fd >= 0) {
      close(fd);
    }
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_free(aes);
  EVP_MD_free(sha);
  if (!ok) {
    state.SkipWithError("limit failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The limit of the 256 MiB entry read, over the file of an entry written as
// the read rows' is.
void LimitRead(benchmark::State& state) {
  const std::string file = Folder() + "/limit.cf";
  Entry e;
  if (TheHost() == nullptr || !WriteEntry(0, file, &e)) {
    state.SkipWithError("write failed");
    return;
  }
  e.root.Reset();
  OpensslLimit(state, file, kSize);
  unlink(file.c_str());
}

constexpr uint64_t kBig = 1ull << 30;

// Bytes that do not compress: deflate stores them, inflate copies them.
std::string RandomFile() {
  static std::string path = [] {
    std::string p = Folder() + "/random";
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<uint64_t> block(kChunk / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; f != nullptr && done < kBig; done += kChunk) {
      for (uint64_t& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      fwrite(block.data(), 1, kChunk, f);
    }
    if (f != nullptr) {
      fclose(f);
    }
    return p;
  }();
  return path;
}

const wchar_t kOwner[] = L"owner";
const wchar_t kPassword[] = L"Owner-Pass-2024!x";

// The container holding the random file, imported the default way; empty
// when it could not be made.
std::string ImportedContainer() {
  static std::string path = [] {
    const std::string p = Folder() + "/big.vyr";
    WQVyrHandle h = nullptr;
    bool ok = HandlesReady() && NewContainer(6, p, &h) &&  // 6: a new container's default level
              SUCCEEDED(WQVYR_ImportFile(h, Wide(RandomFile()).c_str(), L"entry", 0, nullptr, nullptr));
    if (h != nullptr) {
      ok = SUCCEEDED(WQVYR_Close(h, nullptr, nullptr)) && ok;
    }
    return ok ? p : std::string();
  }();
  return path;
}

void DefaultExtract(benchmark::State& state) {
  const std::string container = ImportedContainer();
  if (container.empty()) {
    state.SkipWithError("import failed");
    return;
  }
  const std::wstring target = Wide(Folder() + "/extracted");
  for (auto _ : state) {
    state.PauseTiming();
    WQVyrHandle h = nullptr;
    if (FAILED(WQVYR_Open(Wide(container).c_str(), WQVYR_OPEN_PASSWORD, kOwner, kPassword, nullptr, nullptr, &h))) {
      state.SkipWithError("open failed");
      return;
    }
    state.ResumeTiming();
    const bool ok = SUCCEEDED(WQVYR_ExtractFile(h, L"entry", target.c_str(), 1, nullptr, nullptr));
    state.PauseTiming();
    WQVYR_Close(h, nullptr, nullptr);
    unlink(Folder().append("/extracted").c_str());
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("extract failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void OpensslDecryptBig(benchmark::State& state) {
  const std::string in = RandomFile();
  const std::string enc = Folder() + "/random.enc";
  if (Run({"openssl", "enc", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv, 16), "-in", in, "-out", enc}) != 0) {
    state.SkipWithError("openssl enc failed");
    return;
  }
  for (auto _ : state) {
    if (Run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv, 16), "-in", enc, "-out",
             Folder() + "/decrypted"}) != 0 ||
        !SyncFileAndFolder(Folder() + "/decrypted")) {
      state.SkipWithError("openssl enc -d failed");
      return;
    }
    state.PauseTiming();
    unlink((Folder() + "/decrypted").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void OpensslEncrypt(benchmark::State& state) {
  std::string in = PlainFile();
  for (auto _ : state) {
    if (Run({"openssl", "enc", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv, 16), "-in", in, "-out",
             Folder() + "/enc"}) != 0 ||
        !SyncFile(Folder() + "/enc")) {
      state.SkipWithError("openssl enc failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void OpensslDecrypt(benchmark::State& state) {
  std::string in = PlainFile();
  if (Run({"openssl", "enc", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv, 16), "-in", in, "-out",
           Folder() + "/enc"}) != 0) {
    state.SkipWithError("openssl enc failed");
    return;
  }
  for (auto _ : state) {
    if (Run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(kKey, 32), "-iv", Hex(kIv, 16), "-in",
             Folder() + "/enc", "-out", "/dev/null"}) != 0) {
      state.SkipWithError("openssl enc -d failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void GzipCompress(benchmark::State& state) {
  std::string in = PlainFile();
  for (auto _ : state) {
    if (Run({"gzip", "-6", "-c", in}, Folder() + "/plain.gz") != 0 || !SyncFile(Folder() + "/plain.gz")) {
      state.SkipWithError("gzip failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void GzipDecompress(benchmark::State& state) {
  std::string in = PlainFile();
  if (Run({"gzip", "-6", "-c", in}, Folder() + "/plain.gz") != 0) {
    state.SkipWithError("gzip failed");
    return;
  }
  for (auto _ : state) {
    if (Run({"gzip", "-d", "-c", Folder() + "/plain.gz"}, "/dev/null") != 0) {
      state.SkipWithError("gzip -d failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Folder().empty()) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  work_folder::RemoveOnSignal(Folder());
  const std::vector<rounds::Pair> pairs = {
      {"entry write 256 MiB / openssl enc", [](benchmark::State& s) { EntryWrite(s, 0); }, OpensslEncrypt, 0.8},
      {"entry read 256 MiB / openssl enc -d", [](benchmark::State& s) { EntryRead(s, 0); }, OpensslDecrypt, 0.8},
      {"entry read 256 MiB / limit: pread + OpenSSL unit SHA-256 + AES-CBC", [](benchmark::State& s) { EntryRead(s, 0); },
       LimitRead, 1 / 1.15},
      {"entry write zlib 6 / gzip -6", [](benchmark::State& s) { EntryWrite(s, 6); }, GzipCompress},
      {"entry read zlib 6 / gzip -d", [](benchmark::State& s) { EntryRead(s, 6); }, GzipDecompress},
      {"default extract 1 GiB / openssl enc -d, both synced", DefaultExtract, OpensslDecryptBig, 0.6},
      {"default extract 1 GiB, synced / limit: pread + OpenSSL unit SHA-256 + AES-CBC, no output",
       DefaultExtract,
       [](benchmark::State& s) { OpensslLimit(s, ImportedContainer(), kBig); }},
  };
  constexpr int kRounds = 3;
  rounds::Register(pairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  });
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = rounds::PrintRatios(reporter, pairs, kRounds);
  if (!g_importSyncs.empty()) {
    printf("\nsyncs per 256 MiB entry written (median of the rounds; ours: the engine's commit and compaction "
           "syncs during import and close, a peer: one fdatasync of its output)\n");
  }
  for (const auto& [level, syncs] : g_importSyncs) {
    std::vector<int64_t> sorted = syncs;
    std::sort(sorted.begin(), sorted.end());
    printf("  %-28s ours %lld, peer 1\n", level == 0 ? "uncompressed / openssl enc" : "zlib 6 / gzip -6",
           static_cast<long long>(sorted[sorted.size() / 2]));
  }
  if (HandlesReady()) {
    WQVYR_Terminate();
  }
  if (!Folder().empty()) {
    Run({"/bin/rm", "-rf", "--", Folder()});
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
