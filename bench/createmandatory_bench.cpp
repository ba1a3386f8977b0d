// Whole-process time of "vyrcmd cm" writing an access file with one password
// and one certificate access (its RSA-2048 key pair generated on the way)
// beside "openssl genpkey -algorithm RSA" of a 2048-bit key. Both run in the
// test sandbox (whose /etc/korvo holds the record-protection key), 20
// repetitions each; the medians are printed with their ratio and the
// 0.5 s target of the command.
//
// Usage: createmandatory_bench [benchmark flags] VYRCMD CATALOGUE
// VYRCMD is an optimised build of the program, CATALOGUE its built English
// catalogue (wqml0409.mdb).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_vyrcmd;
std::string g_catalogue;
std::string g_work;      // the benchmark's own temporary folder
std::string g_sandbox;   // tests/support/sandbox
int g_serial = 0;

// Runs argv without a shell; true when it exited with 0.
bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Sandboxed(std::vector<std::string> argv) {
  std::vector<std::string> all = {g_sandbox, "--etc", g_work + "/etc", "--share", g_work + "/share",
                                  "--home", g_work + "/home", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

void Time(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Run(argv)) {
      state.SkipWithError("the command failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void Vyrcmd_CreateMandatory(benchmark::State& state) {
  for (auto _ : state) {
    const std::string out = g_work + "/out" + std::to_string(++g_serial) + ".yaf";
    const std::vector<std::string> argv =
        Sandboxed({g_vyrcmd, "cm", "-q", "-f", out, "-l", "Bench", "-p", "Admin;a;Str0ng-Pass#2026;N", "-c",
                   g_work + "/cert.pem;r"});
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Run(argv);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    unlink(out.c_str());
    if (!ok) {
      state.SkipWithError("cm failed");
      return;
    }
  }
}

void OpenSsl_GenpkeyRsa2048(benchmark::State& state) {
  Time(state, Sandboxed({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                         g_work + "/genpkey.pem"}));
}

BENCHMARK(Vyrcmd_CreateMandatory)->UseManualTime()->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSsl_GenpkeyRsa2048)->UseManualTime()->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

// Keeps the median time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_;
};

bool Prepare() {
  char dir[] = "/tmp/cm_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    return false;
  }
  g_work = dir;
  for (const char* sub : {"/etc", "/share", "/share/vyr_pro", "/home"}) {
    mkdir((g_work + sub).c_str(), 0755);
  }
  std::ifstream in(g_catalogue, std::ios::binary);
  std::ofstream(g_work + "/share/vyr_pro/wqml0409.mdb", std::ios::binary) << in.rdbuf();
  std::ofstream(g_work + "/etc/record-protection.key") << "00112233445566778899aabbccddeeff\n";
  chmod((g_work + "/etc/record-protection.key").c_str(), 0600);
  std::ofstream(g_work + "/cert.cnf") << "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Bench\n"
                                         "[v3]\nbasicConstraints=critical,CA:FALSE\n"
                                         "keyUsage=critical,keyEncipherment\n";
  // This file lies in bench/ of the source tree that holds the sandbox.
  std::string root = __FILE__;
  root = root.substr(0, root.rfind('/'));
  root = root.substr(0, root.rfind('/'));
  g_sandbox = root + "/tests/support/sandbox";
  return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", g_work + "/cert.key",
              "-config", g_work + "/cert.cnf", "-extensions", "v3", "-days", "30", "-out", g_work + "/cert.pem"});
}

void Cleanup() {
  for (const char* name : {"/cert.pem", "/cert.key", "/cert.cnf", "/genpkey.pem", "/etc/record-protection.key",
                           "/share/vyr_pro/wqml0409.mdb"}) {
    unlink((g_work + name).c_str());
  }
  for (const char* sub : {"/etc", "/share/vyr_pro", "/share", "/home", ""}) {
    rmdir((g_work + sub).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    fprintf(stderr, "usage: %s [benchmark flags] VYRCMD CATALOGUE\n", argv[0]);
    return 2;
  }
  g_vyrcmd = argv[1];
  g_catalogue = argv[2];
  if (!Prepare()) {
    fprintf(stderr, "cannot prepare the work folder\n");
    Cleanup();
    return 1;
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Cleanup();
  const double ours = reporter.medians_["Vyrcmd_CreateMandatory"];
  const double peer = reporter.medians_["OpenSsl_GenpkeyRsa2048"];
  if (ours > 0 && peer > 0) {
    printf("\nmedian ms: vyrcmd cm %.1f, openssl genpkey %.1f; ratio openssl/vyrcmd %.3f\n", ours, peer,
           peer / ours);
    printf("vyrcmd cm %s the 0.5 s target\n", ours < 500.0 ? "meets" : "misses");
  }
  return 0;
}
