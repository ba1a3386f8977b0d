// Programs started at the same moment by one user all prepare the same
// certificate-store folder; none may fail on another's half-made store.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/wqresult.h"
#include "pki/wqcertstores.h"
#include "testenv.h"

namespace certstores_concurrent_test {

namespace {

TEST(CertStoresConcurrent, FirstStartsTogetherAllSucceed) {
  constexpr int kRounds = 12;
  constexpr int kProcesses = 16;
  for (int round = 0; round < kRounds; ++round) {
    vyrtest::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t children[kProcesses];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(ready[1]);
        char go;
        (void)!read(ready[0], &go, 1);  // start together
        HRESULT hr = WQPKI_InitCertStores(L"$HOME/.korvo", L"vyr_pro");
        _exit(hr == S_OK ? 0 : 1);
      }
    }
    close(ready[0]);
    close(ready[1]);  // releases every child at once
    int failed = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed, 0) << "round " << round;
    EXPECT_EQ(WQPKI_InitCertStores(L"$HOME/.korvo", L"vyr_pro"), S_OK);
    WQPKI_FreeCertStoresPath();
  }
}

}  // namespace

}  // namespace certstores_concurrent_test
