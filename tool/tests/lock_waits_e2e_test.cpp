// The built program as root with the HOME of a second user (nobody, through
// setpriv) who keeps the certificate-store folder there locked and never
// lets go: the start ends within the lock wait in one line naming the
// folder, and runs as ever once the lock is gone. A guard far longer than
// the wait only tells a hang.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "msgcatalog.h"
#include "testenv.h"

namespace lock_waits_e2e_test {

namespace {

using vyrtest::Quote;

TEST(LockWaits, AnotherUsersLockOnTheStoreFolderEndsTheStartNamingIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  vyrtest::TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0711), 0);
  const std::string etc = root / "etc";
  const std::string share = root / "share";
  const std::string home = root / "home";
  for (const std::string& d : {etc, share, share + "/vyr_pro", home}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  const std::string stores = home + "/.korvo/certstores";
  const std::string script =
      "cd " + Quote(root.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
      "\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n"
      "$V sp >first.out 2>&1 || exit 3\n"
      "chown -R 65534:65534 \"$HOME\" || exit 4\n"
      "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "
      "'exec 3<\"$1\" && flock -x 3 && echo held && exec sleep 600' sh " +
      Quote(stores) +
      " >held &\n"
      "holder=$!\n"
      "while ! grep -q held held; do kill -0 $holder || exit 5; sleep 0.1; done\n"
      "timeout 120 $V sp >held.out 2>held.err; echo $? >held.rc\n"
      "kill $holder; wait $holder\n"
      "$V sp >after.out 2>after.err; echo $? >after.rc\n";
  vyrtest::WriteFile(root / "steps.sh", script);
  const vyrtest::ProcessResult r =
      vyrtest::RunProcess({vyrtest::SourceDir() + "/tests/support/sandbox", "--users", "--etc", etc, "--share", share,
                           "--home", home, "--", "/bin/sh", root / "steps.sh"});
  ASSERT_EQ(r.status, 0) << r.err << vyrtest::ReadFile(root / "first.out");
  const std::string err = vyrtest::ReadFile(root / "held.err");
  EXPECT_EQ(vyrtest::Trim(vyrtest::ReadFile(root / "held.rc")), "255") << "124 is a hang\n" << err;
  EXPECT_EQ(err.rfind("vyrcmd: " + stores + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("(0x80070020)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_EQ(vyrtest::Trim(vyrtest::ReadFile(root / "after.rc")), "0") << vyrtest::ReadFile(root / "after.err");
}

}  // namespace

}  // namespace lock_waits_e2e_test
