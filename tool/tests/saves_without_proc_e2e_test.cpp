// The built program where /proc cannot be read (a container without it):
// in a mount namespace of its own with a tmpfs over /proc, under umask 077,
// the files it makes get the mode the umask leaves and a command log is
// still kept.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "msgcatalog.h"
#include "testenv.h"

namespace saves_without_proc_e2e_test {

namespace {

using vyrtest::Quote;

TEST(SavesWithoutProc, NewFilesTakeTheUmaskAndTheLogIsKept) {
  vyrtest::TempDir root;
  const std::string etc = root / "etc";
  const std::string share = root / "share";
  const std::string home = root / "home";
  for (const std::string& d : {etc, share, share + "/vyr_pro", home, root / "w"}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  }
  vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
  std::random_device random;
  std::string key;
  for (int i = 0; i < 32; ++i) {
    key += "0123456789abcdef"[random() % 16];
  }
  vyrtest::WriteFile(etc + "/record-protection.key", key + "\n", 0600);

  // The tmpfs holds only what a sanitized build's runtime reads its options
  // from (it cannot see the environment otherwise): nothing the program
  // itself reads is there.
  const std::string steps =
      "cd " + Quote(root / "w") + "\n" +
      "mount -t tmpfs -o size=16k tmpfs /proc && mkdir /proc/self &&\n"
      "printf 'ASAN_OPTIONS=detect_leaks=0\\0' >/proc/self/environ || exit 3\n"
      "[ -e /proc/self/status ] && exit 4\n"
      "umask 077\n"
      "V=" + Quote(vyrtest::VyrcmdPath()) + "\n"
      "export LANG=C.UTF-8 LC_ALL=C.UTF-8\n"
      "$V ep -q -a -f export.xml >ep.out 2>ep.err; echo $? >ep.rc\n"
      "$V cm -q -f corp.yaf -l Corp -p 'Admin;a;Str0ng-Pass#2026;N' >cm.out 2>cm.err; echo $? >cm.rc\n"
      "$V sp -g command.log >sp.out 2>sp.err; echo $? >sp.rc\n";
  vyrtest::WriteFile(root / "steps.sh", steps);
  const vyrtest::ProcessResult r = vyrtest::RunSandboxed(
      etc, share, home, {"unshare", "-m", "--propagation", "private", "/bin/sh", root / "steps.sh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const struct {
    const char* step;
    const char* file;
  } cases[] = {{"ep", "export.xml"}, {"cm", "corp.yaf"}, {"sp", "command.log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string at = root / "w";
    EXPECT_EQ(vyrtest::Trim(vyrtest::ReadFile(at + "/" + c.step + ".rc")), "0")
        << vyrtest::ReadFile(at + "/" + c.step + ".err");
    struct stat st {};
    ASSERT_EQ(stat((at + "/" + c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 0);
  }
}

}  // namespace

}  // namespace saves_without_proc_e2e_test
