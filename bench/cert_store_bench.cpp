// A directory certificate store of N OpenSSL-made certificates: fill, close
// (index written), reopen (index read), find an issuer by its subject key
// identifier, at N = 1,000 and 10,000, beside OpenSSL keeping the same
// certificates as DER files and a STACK_OF(X509) searched with
// X509_get0_subject_key_id, in interleaved rounds (bench/rounds.h). Every
// row times a look-up the store offers; it has none by issuer and serial.
// The ratio ours / peer per N shows whether the store's cost grows like the
// peer's; the goal is that each
// operation's ratio at 10k is at least 0.75 of its ratio at 1k (linear).
// Exits with 1 when a goal is missed. Everything goes to a work folder under
// TMPDIR (/tmp when unset), removed with all in it at the end.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/wqstring.h"
#include "pki/asnobject.h"
#include "pki/certstorexml.h"
#include "pki/csresources.h"
#include "pki/wqcertstores.h"
#include "rounds.h"
#include "work_folder.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Folder() {
  static std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/cert_store_bench.XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "");
  }();
  return folder;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

EVP_PKEY* Key() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

// A CA certificate "Bench <i>" with serial i + 1 and a subject key id of its
// own; with aki set, a certificate issued by the one whose subject key id it is.
Bytes MakeCertificate(int64_t i, const unsigned char* aki, X509_NAME* issuer) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), i + 1);
  X509_NAME* name = X509_NAME_new();
  std::string cn = "Bench " + std::to_string(i);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Korvo Bench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer != nullptr ? issuer : name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_set_pubkey(x, Key());
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0xFF;  // DER TRUE; OpenSSL writes the int as it stands
  X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, 0);
  BASIC_CONSTRAINTS_free(bc);
  unsigned char id[20];
  for (int b = 0; b < 20; b++) {
    id[b] = static_cast<unsigned char>((i * 131 + b * 7 + (i >> 8)) & 0xFF);
  }
  memcpy(id, &i, sizeof(i));
  ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(ski, id, sizeof(id));
  X509_add1_ext_i2d(x, NID_subject_key_identifier, ski, 0, 0);
  ASN1_OCTET_STRING_free(ski);
  if (aki != nullptr) {
    AUTHORITY_KEYID* a = AUTHORITY_KEYID_new();
    a->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(a->keyid, aki, 20);
    X509_add1_ext_i2d(x, NID_authority_key_identifier, a, 0, 0);
    AUTHORITY_KEYID_free(a);
  }
  X509_sign(x, Key(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(x);
  return out;
}

const std::vector<Bytes>& Certificates(int64_t n) {
  static std::map<int64_t, std::vector<Bytes>> made;
  auto& list = made[n];
  if (list.empty()) {
    for (int64_t i = 0; i < n; i++) {
      list.push_back(MakeCertificate(i, nullptr, nullptr));
    }
  }
  return list;
}

// The certificate looked for: the middle one.
int64_t Target(int64_t n) { return n / 2; }

X509* Decode(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

iAsnObject* Object(const Bytes& der) {
  WQBstr blob = WQBSTR_AllocBytes(der.data(), static_cast<uint32_t>(der.size()));
  iAsnObject* object = nullptr;
  WQPKI_CreateAsnObject(&object);
  object->SetData(blob, 1, 0);
  WQBSTR_Free(blob);
  return object;
}

bool InitStores() {
  static bool ok = WQPKI_InitCertStores(Wide(Folder() + "/ours").c_str(), nullptr) == S_OK;
  return ok;
}

std::wstring StoreName(int64_t n) { return L"bench" + std::to_wstring(n); }

iCertStoreResources* Resources() {
  iCertStoreResources* r = nullptr;
  WQPKI_CreateCertStoreResources(&r);
  r->Open(WQCSR_KIND_DIRECTORY);
  return r;
}

// Ours ----------------------------------------------------------------------

// The store filled once for each N (what the fill rows leave is the same
// store); false when a step failed.
bool Fill(int64_t n) {
  static std::map<int64_t, bool> filled;
  if (filled[n]) {
    return true;
  }
  iCertStoreResources* r = Resources();
  HRESULT hr = r->CreateCertStore(StoreName(n).c_str(), 1);
  if (SUCCEEDED(hr)) {
    hr = r->CreateStore(L"trusted", 0);
  }
  for (const Bytes& der : Certificates(n)) {
    if (FAILED(hr)) {
      break;
    }
    iAsnObject* object = Object(der);
    hr = r->AddCertificate(object, L"trusted");
    object->Release();
  }
  if (SUCCEEDED(hr)) {
    hr = r->CloseCertStore();
  }
  r->Release();
  if (FAILED(hr)) {
    fprintf(stderr, "fill failed: 0x%08X\n", static_cast<unsigned>(hr));
  }
  filled[n] = SUCCEEDED(hr);
  return SUCCEEDED(hr);
}

void BM_Ours_Fill(benchmark::State& state, int64_t size) {
  if (!InitStores()) {
    state.SkipWithError("no store folder");
    return;
  }
  Certificates(size);
  for (auto _ : state) {
    iCertStoreResources* r = Resources();
    r->CreateCertStore(StoreName(size).c_str(), 1);
    r->CreateStore(L"trusted", 0);
    for (const Bytes& der : Certificates(size)) {
      iAsnObject* object = Object(der);
      r->AddCertificate(object, L"trusted");
      object->Release();
    }
    state.PauseTiming();
    r->CloseCertStore();
    r->Release();
    state.ResumeTiming();
  }
}

void BM_Ours_Close(benchmark::State& state, int64_t size) {
  if (!InitStores()) {
    state.SkipWithError("no store folder");
    return;
  }
  if (!Fill(size)) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    iCertStoreResources* r = Resources();
    r->OpenCertStore(StoreName(size).c_str());
    state.ResumeTiming();
    r->CloseCertStore();
    state.PauseTiming();
    r->Release();
    state.ResumeTiming();
  }
}

void BM_Ours_Reopen(benchmark::State& state, int64_t size) {
  if (!InitStores()) {
    state.SkipWithError("no store folder");
    return;
  }
  if (!Fill(size)) {
    state.SkipWithError("fill failed");
    return;
  }
  for (auto _ : state) {
    iCertStoreResources* r = Resources();
    if (r->OpenCertStore(StoreName(size).c_str()) != S_OK) {
      state.SkipWithError("open failed");
    }
    state.PauseTiming();
    r->Release();  // nothing written
    state.ResumeTiming();
  }
}

void BM_Ours_FindBySubjectKeyId(benchmark::State& state, int64_t size) {
  if (!InitStores()) {
    state.SkipWithError("no store folder");
    return;
  }
  int64_t n = size;
  if (!Fill(n)) {
    state.SkipWithError("fill failed");
    return;
  }
  iCertStoreResources* r = Resources();
  r->OpenCertStore(StoreName(n).c_str());
  // A certificate issued by the target: its issuer is found by the target's
  // subject name digest and subject key identifier.
  X509* target = Decode(Certificates(n)[Target(n)]);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(target);
  iAsnObject* child = Object(MakeCertificate(n + 1, ASN1_STRING_get0_data(ski), X509_get_subject_name(target)));
  X509_free(target);
  const wchar_t* stores[] = {L"trusted"};
  for (auto _ : state) {
    iAsnObject** objects = nullptr;
    uint32_t count = 0;
    r->FindIssuerCertificates(child, stores, 1, &objects, &count);
    WQPKI_FreeObjects(objects, count);
    if (count != 1) {
      state.SkipWithError("not found");
    }
  }
  child->Release();
  r->Release();
}

// Peer ----------------------------------------------------------------------

std::string PeerFolder(int64_t n) { return Folder() + "/peer" + std::to_string(n); }

void PeerFill(int64_t n) {
  std::string folder = PeerFolder(n);
  mkdir(folder.c_str(), 0700);
  int64_t i = 0;
  for (const Bytes& der : Certificates(n)) {
    X509* x = Decode(der);
    std::string path = folder + "/" + std::to_string(i++) + ".cer";
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
      i2d_X509_fp(f, x);
      fclose(f);
    }
    X509_free(x);
  }
}

STACK_OF(X509) * PeerLoad(int64_t n) {
  STACK_OF(X509)* stack = sk_X509_new_null();
  for (int64_t i = 0; i < n; i++) {
    FILE* f = fopen((PeerFolder(n) + "/" + std::to_string(i) + ".cer").c_str(), "rb");
    if (f == nullptr) {
      continue;
    }
    X509* x = d2i_X509_fp(f, nullptr);
    fclose(f);
    if (x != nullptr) {
      sk_X509_push(stack, x);
    }
  }
  return stack;
}

void BM_Peer_Fill(benchmark::State& state, int64_t size) {
  Certificates(size);
  for (auto _ : state) {
    PeerFill(size);
  }
}

// The peer's files written once for each N, for the rows that only read them.
void PeerFillOnce(int64_t n) {
  static std::map<int64_t, bool> filled;
  if (!filled[n]) {
    PeerFill(n);
    filled[n] = true;
  }
}

void BM_Peer_Reopen(benchmark::State& state, int64_t size) {
  PeerFillOnce(size);
  for (auto _ : state) {
    STACK_OF(X509)* stack = PeerLoad(size);
    state.PauseTiming();
    sk_X509_pop_free(stack, X509_free);
    state.ResumeTiming();
  }
}

void BM_Peer_FindBySubjectKeyId(benchmark::State& state, int64_t size) {
  int64_t n = size;
  PeerFillOnce(n);
  STACK_OF(X509)* stack = PeerLoad(n);
  X509* target = Decode(Certificates(n)[Target(n)]);
  const ASN1_OCTET_STRING* wanted = X509_get0_subject_key_id(target);
  for (auto _ : state) {
    X509* found = nullptr;
    for (int i = 0; i < sk_X509_num(stack) && found == nullptr; i++) {
      X509* x = sk_X509_value(stack, i);
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
      if (ski != nullptr && ASN1_OCTET_STRING_cmp(ski, wanted) == 0 &&
          X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(target)) == 0) {
        found = x;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  X509_free(target);
  sk_X509_pop_free(stack, X509_free);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Folder().empty()) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  work_folder::RemoveOnSignal(Folder());
  constexpr int kRounds = 3;
  constexpr double kLinearGoal = 0.75;
  using Body = void (*)(benchmark::State&, int64_t);
  struct Operation {
    const char* name;
    Body ours;
    Body peer;
  };
  const Operation fills[] = {{"fill", BM_Ours_Fill, BM_Peer_Fill}};
  const Operation lookups[] = {{"reopen", BM_Ours_Reopen, BM_Peer_Reopen},
                               {"find by subject key id", BM_Ours_FindBySubjectKeyId, BM_Peer_FindBySubjectKeyId}};
  auto pairsOf = [](const auto& operations) {
    std::vector<rounds::Pair> pairs;
    for (const Operation& o : operations) {
      for (int64_t n : {1000, 10000}) {
        pairs.push_back({std::string(o.name) + " " + std::to_string(n) + " / OpenSSL",
                         [o, n](benchmark::State& s) { o.ours(s, n); }, [o, n](benchmark::State& s) { o.peer(s, n); }});
      }
    }
    return pairs;
  };
  const std::vector<rounds::Pair> fillPairs = pairsOf(fills);
  const std::vector<rounds::Pair> lookupPairs = pairsOf(lookups);
  // Filling is timed once a round; the rest as often as half a second takes.
  rounds::Register(fillPairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  });
  rounds::Register(lookupPairs, kRounds, [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  });
  for (int64_t n : {1000, 10000}) {
    benchmark::RegisterBenchmark(("close " + std::to_string(n) + " (ours alone)").c_str(),
                                 [n](benchmark::State& s) { BM_Ours_Close(s, n); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  rounds::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<rounds::Pair> all = fillPairs;
  all.insert(all.end(), lookupPairs.begin(), lookupPairs.end());
  rounds::PrintRatios(reporter, all, kRounds);
  auto medianRatio = [&](const rounds::Pair& p) { return rounds::MedianRatio(reporter, p, kRounds); };
  bool met = true;
  printf("\nratio at 10000 over ratio at 1000 (medians), goal at least %.2f:\n", kLinearGoal);
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    const double small = medianRatio(all[i]);
    const double large = medianRatio(all[i + 1]);
    const double held = small > 0 ? large / small : 0;
    printf("  %-48s %6.2f %s\n", all[i].row.c_str(), held, held >= kLinearGoal ? "met" : "MISSED");
    met = met && held >= kLinearGoal;
  }
  benchmark::Shutdown();
  nftw(Folder().c_str(), work_folder::RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return met ? 0 : 1;
}
