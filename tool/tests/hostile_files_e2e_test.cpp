// The built program against files another local user controls, in the
// sandbox with the real user ids and a private /var/tmp: a second user
// (nobody, through setpriv) plants access files, links and FIFOs in the
// shared cache; access files damaged inside their body and certificates
// damaged on disk (OpenSSL confirms the signature no longer verifies) are
// refused, naming the file; FIFOs and huge files never hold the program up.
// The independent reader shows which access file a written file opens for.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"

namespace hostile_files_e2e_test {

namespace {

using vyrtest::Quote;

// How a failure's code shows at the end of its line.
std::string Code(uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "(0x%08X)", code);
  return text;
}

constexpr const char* kPassword = "Str0ng-Pass#2026";
constexpr const char* kEvilPassword = "Ev1l-Pass#2026!";
// Runs a command as the second user.
constexpr const char* kNobody = "setpriv --reuid 65534 --regid 65534 --clear-groups";
// Longer than any run takes; a hang shows as status 124.
constexpr const char* kHangGuard = "timeout 120";

struct Step {
  std::string name;
  std::string command;  // shell words; $V is the program, $D the test folder
};

// A shell function: the second user locks the files $1 names (a pattern;
// x: exclusively, s: shared), says so in $3 and holds the locks until
// killed ($h); what follows runs meanwhile.
std::string HoldFunction() {
  return "hold() { $N /usr/bin/python3 -c 'import fcntl,glob,os,sys,time\n"
         "fds = [os.open(f, os.O_RDONLY) for f in glob.glob(sys.argv[1])]\n"
         "for fd in fds: fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == \"x\" else fcntl.LOCK_SH)\n"
         "open(sys.argv[3], \"w\").close()\n"
         "time.sleep(300)' \"$1\" \"$2\" \"$3\" >/dev/null 2>&1 & h=$!; i=0; "
         "while [ ! -e \"$3\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; }; ";
}

// Shell lines that run make (its last word is the name) for each name a
// log in folder could take in the next ten seconds.
std::string AtNextLogNames(const std::string& folder, const std::string& make) {
  return "t=$(date +%s); h=$(hostname); i=0\n"
         "while [ $i -lt 10 ]; do\n"
         "  " + make + folder + "/${h}_$(date +%Y%m%d_%H%M%S -d @$((t + i)))_vyrcmd.log\n"
         "  i=$((i + 1))\n"
         "done\n";
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    etc_ = root_ / "etc";
    share_ = root_ / "share";
    home_ = root_ / "home";
    for (const std::string& d : {etc_, share_, share_ + "/vyr_pro", home_, root_ / "certs", root_ / "w"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    vyrtest::WriteFile(share_ + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
    std::random_device random;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      key_ += digits[random() % 16];
    }
    vyrtest::WriteFile(etc_ + "/record-protection.key", key_ + "\n", 0600);
    vyrtest::WriteFile(root_ / "cert.cnf",
                       "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Cm Test\n"
                       "[v3]\nbasicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,keyEncipherment\n");
  }

  // Runs the steps in order in one sandbox, each with its own output, error
  // and status files; the good access file corp.yaf and the second user's
  // evil/corp.yaf (also as /var/tmp/evil.yaf, readable by all) come first.
  void Run(const std::vector<Step>& steps) {
    std::string script = "cd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) +
                         "\nD=" + Quote(root_.path()) + "\nN='" + kNobody + "'\nexport LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
    std::vector<Step> all = {
        {"good", "$V cm -q -f corp.yaf -l Corp -p 'Admin;a;" + std::string(kPassword) + ";N'"},
        {"evil", "mkdir evil && cd evil && $V cm -q -f corp.yaf -l Evil -p 'Admin;a;" +
                     std::string(kEvilPassword) + ";N' && cp corp.yaf /var/tmp/evil.yaf && chmod 644 /var/tmp/evil.yaf"},
    };
    all.insert(all.end(), steps.begin(), steps.end());
    for (const Step& s : all) {
      script += "( " + s.command + " ) </dev/null >" + s.name + ".out 2>" + s.name + ".err; echo $? >" + s.name +
                ".rc\n";
    }
    vyrtest::WriteFile(root_ / "steps.sh", script);
    const vyrtest::ProcessResult r = vyrtest::RunProcess(
        {vyrtest::SourceDir() + "/tests/support/sandbox", "--users", "--etc", etc_, "--share", share_, "--home",
         home_, "--", "/bin/sh", root_ / "steps.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Status("good"), 0) << Err("good");
    ASSERT_EQ(Status("evil"), 0) << Err("evil");
  }

  int Status(const std::string& step) { return std::stoi(vyrtest::ReadFile(root_ / (step + ".rc"))); }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".err")); }
  bool Exists(const std::string& name) {
    struct stat st {};
    return lstat((root_ / name).c_str(), &st) == 0;
  }

  // Whether the written file's access-file access opens with the other file
  // and its password, as the independent reader finds.
  bool OpensThrough(const std::string& file, const std::string& other, const std::string& password) {
    const vyrtest::ProcessResult r =
        vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/access/tests/yaf_reader.py",
                             "unwrap-indirect", root_ / file, key_, root_ / other, password});
    return r.status == 0 && vyrtest::Trim(r.out).size() == 64;
  }

  // A refusal: status 255 (no hang), the file named and no file written.
  void ExpectRefused(const std::string& step, const std::string& named, const std::string& written) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Out(step) << Err(step);
    EXPECT_NE(Err(step).find(named), std::string::npos) << Err(step);
    EXPECT_FALSE(Exists(written));
  }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_, key_;
};

// The name or path given is the file used: the second user's copy in the
// shared cache is never taken in its place, and a cache folder (or file)
// another user owns or can write, or a link in its place, is not read.
TEST_F(HostileFiles, PlantedCacheFileIsNeverTaken) {
  const std::string plant =
      "$N sh -c 'mkdir -p /var/tmp/korvo/cache && cp /var/tmp/evil.yaf /var/tmp/korvo/cache/corp.yaf'";
  Run({
      {"plant", plant},
      // Not in the working folder: the planted copy is all there is.
      {"elsewhere", "cd w && $V cm -q -f ../elsewhere.yaf -l E -a corp.yaf"},
      // A link as the cache folder, to a folder of root's holding a file.
      {"link", "mkdir -m 755 /var/tmp/rootdir && cp evil/corp.yaf /var/tmp/rootdir/ && "
               "$N sh -c 'rm -r /var/tmp/korvo/cache && ln -s /var/tmp/rootdir /var/tmp/korvo/cache' && "
               "cd w && $V cm -q -f ../link.yaf -l L -a corp.yaf"},
      // A folder of root's that everyone can write, with the second user's file.
      {"openToAll", "rm -r /var/tmp/korvo && mkdir -m 755 /var/tmp/korvo && mkdir -m 1777 /var/tmp/korvo/cache && "
                 "$N cp /var/tmp/evil.yaf /var/tmp/korvo/cache/corp.yaf && "
                 "cd w && $V cm -q -f ../openToAll.yaf -l S -a corp.yaf"},
      // The same file root put in a folder of root's is used.
      {"trusted", "rm -r /var/tmp/korvo/cache && mkdir -m 755 /var/tmp/korvo/cache && "
                  "cp corp.yaf /var/tmp/korvo/cache/ && cd w && $V cm -q -f ../trusted.yaf -l T -a corp.yaf"},
      {"replant", "rm -r /var/tmp/korvo && " + plant},
      // Named in the working folder that holds it.
      {"bare", "$V cm -q -f bare.yaf -l B -a corp.yaf"},
      {"missingPath", "$V cm -q -f missingPath.yaf -l M -a /wrong/dir/corp.yaf"},
      {"damagedPath", "mkdir dmg && head -c 700 corp.yaf > dmg/corp.yaf && "
                      "$V cm -q -f damagedPath.yaf -l D -a dmg/corp.yaf"},
      {"damagedBare", "cd dmg && $V cm -q -f ../damagedBare.yaf -l D -a corp.yaf"},
      {"ownCache", "cmp -s corp.yaf home/.korvo/cache/corp.yaf"},
      {"sharedCache", "cmp -s evil/corp.yaf /var/tmp/korvo/cache/corp.yaf"},
  });
  ASSERT_EQ(Status("plant"), 0) << Err("plant");
  for (const char* step : {"elsewhere", "link", "openToAll"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Out(step) << Err(step);
    EXPECT_NE(Err(step).find(Code(0x80070002)), std::string::npos) << Err(step);
    EXPECT_FALSE(Exists(std::string(step) + ".yaf"));
  }
  ASSERT_EQ(Status("trusted"), 0) << Out("trusted") << Err("trusted");
  EXPECT_TRUE(OpensThrough("trusted.yaf", "corp.yaf", kPassword));

  ASSERT_EQ(Status("bare"), 0) << Out("bare") << Err("bare");
  EXPECT_TRUE(OpensThrough("bare.yaf", "corp.yaf", kPassword));
  EXPECT_FALSE(OpensThrough("bare.yaf", "evil/corp.yaf", kEvilPassword));
  // The copy went to root's own cache; the second user's folder got nothing.
  EXPECT_EQ(Status("ownCache"), 0);
  EXPECT_EQ(Status("sharedCache"), 0);

  ExpectRefused("missingPath", "/wrong/dir/corp.yaf", "missingPath.yaf");
  ExpectRefused("damagedPath", "dmg/corp.yaf", "damagedPath.yaf");
  ExpectRefused("damagedBare", "corp.yaf", "damagedBare.yaf");
}

// Root's si on a container another user left in a shared folder, with that
// user's access file beside it, puts nothing into the caches: a later cm -a
// of the bare name, from a folder without it, does not find it. A link
// another user made at /var/tmp/korvo, or a folder of theirs there, gets
// none of root's cache writes.
TEST_F(HostileFiles, AnotherUsersFilesAndFoldersStayOutOfTheCaches) {
  const std::string data = vyrtest::DataDir();
  vyrtest::WriteFile(etc_ + "/record-protection.key",
                     vyrtest::Trim(vyrtest::ReadFile(data + "/sample/record-protection.key")) + "\n", 0600);
  Run({
      {"place", "mkdir -m 1777 /var/tmp/strange && cp " + Quote(data + "/sample.vyr") + " " +
                    Quote(data + "/sample.yaf") + " /var/tmp/strange/ && chown -R 65534:65534 /var/tmp/strange"},
      {"list", "$V si -r -z /var/tmp/strange/sample.vyr"},
      {"caches", "ls /var/tmp/korvo/cache home/.korvo/cache 2>/dev/null | grep -c sample.yaf"},
      {"bare", "cd w && $V cm -q -f ../bare.yaf -l B -a sample.yaf"},
      // The same files of root's own go into root's caches.
      {"own", "mkdir own && cp /var/tmp/strange/sample.vyr /var/tmp/strange/sample.yaf own/ && "
              "$V si -r -z own/sample.vyr && cmp own/sample.yaf /var/tmp/korvo/cache/sample.yaf && "
              "cmp own/sample.yaf home/.korvo/cache/sample.yaf"},
      {"link", "mkdir -p -m 755 /var/tmp/rootdir/cache && rm -rf /var/tmp/korvo && "
               "$N ln -s /var/tmp/rootdir /var/tmp/korvo && $V cm -q -f link.yaf -l L -a ./corp.yaf"},
      {"linkTarget", "ls -A /var/tmp/rootdir/cache | wc -l"},
      {"folder", "rm /var/tmp/korvo && $N mkdir -m 755 /var/tmp/korvo && $V cm -q -f folder.yaf -l F -a ./corp.yaf"},
      {"folderTarget", "ls -A /var/tmp/korvo | wc -l"},
  });
  ASSERT_EQ(Status("place"), 0) << Err("place");
  ASSERT_EQ(Status("list"), 0) << Out("list") << Err("list");
  EXPECT_NE(Out("list").find("(access file)"), std::string::npos) << Out("list");
  EXPECT_EQ(vyrtest::Trim(Out("caches")), "0") << Out("caches");
  EXPECT_EQ(Status("bare"), 255) << Out("bare") << Err("bare");
  EXPECT_NE(Err("bare").find(Code(0x80070002)), std::string::npos) << Err("bare");
  EXPECT_FALSE(Exists("bare.yaf"));
  EXPECT_EQ(Status("own"), 0) << Out("own") << Err("own");
  // Root's commands still work; their copies do not land behind the link
  // or in the other user's folder.
  EXPECT_EQ(Status("link"), 0) << Out("link") << Err("link");
  EXPECT_EQ(vyrtest::Trim(Out("linkTarget")), "0");
  EXPECT_EQ(Status("folder"), 0) << Out("folder") << Err("folder");
  EXPECT_EQ(vyrtest::Trim(Out("folderTarget")), "0");
}

// A FIFO in the place of every file the program reads is refused at once,
// naming it; a FIFO in the shared cache holds nobody up.
TEST_F(HostileFiles, FifosAreRefusedWithoutWaiting) {
  const std::string guard = kHangGuard;
  Run({
      {"makeFifos", "mkfifo pipe.yaf pipe.pem pipe.p12 pipe.rsp && mkdir -m 755 -p /var/tmp/korvo/cache && "
                    "mkfifo /var/tmp/korvo/cache/corp.yaf"},
      {"accessFile", guard + " $V cm -q -f accessFile.yaf -l F -a ./pipe.yaf"},
      {"accessFileBare", guard + " $V cm -q -f accessFileBare.yaf -l F -a pipe.yaf"},
      {"cached", "cd w && " + guard + " $V cm -q -f ../cached.yaf -l F -a corp.yaf"},
      {"certificate", guard + " $V cm -q -f certificate.yaf -l F -c 'pipe.pem;a'"},
      {"keyFile", guard + " $V cm -q -f keyFile.yaf -l F -c 'pipe.p12;a;1;secret'"},
      {"responseFile", guard + " $V @pipe.rsp"},
  });
  ASSERT_EQ(Status("makeFifos"), 0) << Err("makeFifos");
  const std::string special = Code(0x800700A1);
  ExpectRefused("accessFile", "pipe.yaf", "accessFile.yaf");
  EXPECT_NE(Err("accessFile").find(special), std::string::npos) << Err("accessFile");
  ExpectRefused("accessFileBare", "pipe.yaf", "accessFileBare.yaf");
  ExpectRefused("cached", "corp.yaf", "cached.yaf");
  for (const char* step : {"certificate", "keyFile"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Out(step) << Err(step);
    EXPECT_FALSE(Exists(std::string(step) + ".yaf"));
  }
  EXPECT_NE(Status("responseFile"), 124) << Err("responseFile");
  EXPECT_NE(Status("responseFile"), 0) << Err("responseFile");
}

// The container's access file preloaded by si: a FIFO in its place (beside
// the container and in the cache) holds nothing up; the listing still comes.
TEST_F(HostileFiles, FifoForAContainersAccessFile) {
  const std::string data = vyrtest::DataDir();
  vyrtest::WriteFile(etc_ + "/record-protection.key",
                     vyrtest::Trim(vyrtest::ReadFile(data + "/sample/record-protection.key")) + "\n", 0600);
  Run({
      {"place", "mkdir si && cp " + Quote(data + "/sample.vyr") + " si/ && mkfifo si/sample.yaf && "
                "mkdir -m 755 -p /var/tmp/korvo/cache && mkfifo /var/tmp/korvo/cache/sample.yaf"},
      {"list", std::string(kHangGuard) + " $V si -r -z si/sample.vyr"},
  });
  ASSERT_EQ(Status("place"), 0) << Err("place");
  EXPECT_NE(Status("list"), 124) << Err("list");
  EXPECT_NE(Out("list").find("(access file)"), std::string::npos) << Out("list") << Err("list");
}

// Another user who can read a container's folder, or the container, can
// lock it. A lock on the folder holds nobody up: root's si lists the
// container (its first line naming the control data kind). A lock on the
// container itself refuses si at once, with an error that names the file
// and says that another process holds its lock.
TEST_F(HostileFiles, LocksAnotherUserTakesHoldNobodyUp) {
  const std::string data = vyrtest::DataDir();
  vyrtest::WriteFile(etc_ + "/record-protection.key",
                     vyrtest::Trim(vyrtest::ReadFile(data + "/sample/record-protection.key")) + "\n", 0600);
  const std::string hold = HoldFunction();
  const std::string list = std::string(kHangGuard) + " $V si -z /var/tmp/box/sample.vyr; rc=$?; kill $h; exit $rc";
  Run({
      {"place", "mkdir -m 755 /var/tmp/box && cp " + Quote(data + "/sample.vyr") + " /var/tmp/box/ && "
                "chmod 644 /var/tmp/box/sample.vyr"},
      {"folderExclusive", hold + "hold /var/tmp/box x /var/tmp/r1; " + list},
      {"folderShared", hold + "hold /var/tmp/box s /var/tmp/r2; " + list},
      {"fileExclusive", hold + "hold /var/tmp/box/sample.vyr x /var/tmp/r3; " + list},
  });
  ASSERT_EQ(Status("place"), 0) << Err("place");
  const std::string first = "[/var/tmp/box/sample.vyr] (control data kind 2)\n";
  for (const char* step : {"folderExclusive", "folderShared"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 0) << Out(step) << Err(step);
    EXPECT_EQ(Out(step).rfind(first, 0), 0u) << Out(step);
  }
  EXPECT_EQ(Status("fileExclusive"), 255) << Out("fileExclusive") << Err("fileExclusive");
  EXPECT_EQ(Out("fileExclusive"), "");
  EXPECT_EQ(Err("fileExclusive").rfind("vyrcmd: /var/tmp/box/sample.vyr (another process holds the file's lock): ", 0),
            0u)
      << Err("fileExclusive");
  EXPECT_NE(Err("fileExclusive").find(Code(0x80070020)), std::string::npos) << Err("fileExclusive");
}

// The command log goes only into a log of the caller's or root's: a
// document under the name, and a log-looking file another user made, stay
// as they were, the command saying so in one line and running on. In a
// folder all may write, the names of the next seconds' logs, made and
// locked in advance by another user, give way to a fresh name root creates.
// A lock another user holds on root's log, and a full disk, cost the log
// (one line, no empty file left), never the command.
TEST_F(HostileFiles, CommandLogsGoOnlyIntoTheCallersOwnLogs) {
  ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
  // The second user's logs under every name root's could take in the next
  // ten seconds (or, given a name, that one).
  vyrtest::WriteFile(root_ / "plant.sh",
                     "if [ -n \"$1\" ]; then printf '\\377\\376\\0\\0' >\"$1\"; exit; fi\n" +
                         AtNextLogNames("/var/tmp/logs", "printf '\\377\\376\\0\\0' >"),
                     0644);
  const std::string guard = std::string(kHangGuard) + " ";
  Run({
      {"document", "printf hello >hello.txt && " + guard + "$V sh -q -f hello.txt -g hello.txt"},
      {"theirs", "$N sh " + Quote(root_ / "plant.sh") + " /var/tmp/theirs.log && " + guard +
                     "$V sp -g /var/tmp/theirs.log; rc=$?; stat -c '%U %s' /var/tmp/theirs.log >theirs.txt; exit $rc"},
      {"planted", HoldFunction() + "mkdir -m 1777 /var/tmp/logs && $N sh " + Quote(root_ / "plant.sh") +
                      " && hold '/var/tmp/logs/*' x /var/tmp/planted; " + guard +
                      "$V sp -g /var/tmp/logs; rc=$?; kill $h; "
                      "stat -c '%U %a %s' /var/tmp/logs/* | sort | uniq -c >logs.txt; exit $rc"},
      {"held", HoldFunction() + "$V sp -g /var/tmp/own.log && chmod 644 /var/tmp/own.log && "
                   "cp /var/tmp/own.log own.before && hold /var/tmp/own.log x /var/tmp/held; " + guard +
                   "$V sp -g /var/tmp/own.log; rc=$?; kill $h; cmp -s /var/tmp/own.log own.before || rc=9; exit $rc"},
      {"full", "mkdir full && mount -t tmpfs -o size=8k tmpfs full && "
               "dd if=/dev/zero of=full/filler bs=1k count=64 2>/dev/null; " + guard +
               "$V sp -g full/x.log; rc=$?; ls -A full >full.txt; umount full; exit $rc"},
  });
  const std::string cannot = "vyrcmd: The command log cannot be opened: ";
  EXPECT_EQ(Status("document"), 0) << Err("document");  // 124: it hung
  EXPECT_EQ(Err("document"), cannot + "hello.txt: The data is not valid " + Code(0x8007000D) + "\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "hello.txt"), "hello");
  EXPECT_NE(Out("document"), "");

  EXPECT_EQ(Status("theirs"), 0) << Err("theirs");
  EXPECT_EQ(Err("theirs"), cannot + "/var/tmp/theirs.log: Access is denied " + Code(0x80070005) + "\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "theirs.txt"), "nobody 4\n");

  EXPECT_EQ(Status("planted"), 0) << Err("planted");
  EXPECT_EQ(Err("planted"), "");
  // Ten files of the second user as they made them, one log of root's.
  const std::string logs = vyrtest::ReadFile(root_ / "logs.txt");
  const std::string ours = "     10 nobody 644 4\n      1 root 600 ";
  EXPECT_EQ(logs.rfind(ours, 0), 0u) << logs;
  EXPECT_EQ(logs.find('\n', ours.size()), logs.size() - 1) << logs;

  EXPECT_EQ(Status("held"), 0) << Err("held");
  EXPECT_EQ(Err("held"), cannot + "/var/tmp/own.log: The file is being used by another process " + Code(0x80070020) + "\n");
  EXPECT_NE(Out("held"), "");

  EXPECT_EQ(Status("full"), 0) << Err("full");
  EXPECT_EQ(Err("full"), "vyrcmd: The command log cannot be written: full/x.log: No space left on device " +
                             Code(0x8061001C) + "\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "full.txt"), "filler\n");
}

// In another user's places the command log is root's alone: a new log in
// their folder, named or made there, is root's and private; links they
// planted at the next seconds' names (to their own empty file) give way to
// a fresh name; and a policy value's password, given on the command line,
// never shows in the log in clear.
TEST_F(HostileFiles, CommandLogsInAnotherUsersPlacesStayTheCallers) {
  ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
  vyrtest::WriteFile(root_ / "links.sh",
                     ": >/var/tmp/links/victim\n" + AtNextLogNames("/var/tmp/links", "ln -s /var/tmp/links/victim "),
                     0644);
  const std::string guard = std::string(kHangGuard) + " ";
  const std::string secret = "Secret123-Bind";
  Run({
      {"links", "mkdir -m 1777 /var/tmp/links && $N sh " + Quote(root_ / "links.sh") + " && " + guard +
                    "$V sp -g /var/tmp/links; rc=$?; "
                    "stat -c '%U %a %F' /var/tmp/links/* | sort | uniq -c >links.txt; exit $rc"},
      {"theirs", "$N mkdir -m 0755 /var/tmp/theirs && " + guard + "$V sp -g /var/tmp/theirs && " + guard +
                     "$V sp -g /var/tmp/theirs/named.log; rc=$?; "
                     "stat -c '%U %a' /var/tmp/theirs/* >theirs.txt; $N cat /var/tmp/theirs/* >/dev/null 2>&1 && rc=9; "
                     "exit $rc"},
      {"secret", guard + "$V mp -q -t -a '195;Srv;Name=127.0.0.1\\;Port=1\\;Password=" + secret +
                     "' -g /var/tmp/mp.log; rc=$?; iconv -f UTF-32 -t UTF-8 /var/tmp/mp.log >mp.txt; exit $rc"},
  });
  EXPECT_EQ(Status("links"), 0) << Err("links");
  EXPECT_EQ(Err("links"), "");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "links.txt"),
            "      1 nobody 644 regular empty file\n     10 nobody 777 symbolic link\n      1 root 600 regular file\n");

  EXPECT_EQ(Status("theirs"), 0) << Err("theirs");
  EXPECT_EQ(Err("theirs"), "");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "theirs.txt"), "root 600\nroot 600\n");

  EXPECT_EQ(Status("secret"), 0) << Err("secret");
  const std::string log = vyrtest::ReadFile(root_ / "mp.txt");
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // The command line and the value set, each masked where the password
  // stands and whole around it.
  EXPECT_NE(log.find(" <mp -q -t -a 195;Srv;Name=127.0.0.1\\;Port=1\\;Password=******** -g /var/tmp/mp.log >\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" = <Srv>-<Name=127.0.0.1;Port=1;Password=********>\n"), std::string::npos) << log;
}

// Saves and logs whose path another user steered: their link to a folder of
// theirs in a shared sticky folder (a new access file would be made as
// them, through their link), and root's own link that they renamed, in an
// open folder, to lead into a folder only root may enter. Each is refused
// in one line naming the link, before keys are made, and nothing is made or
// changed where the links lead.
TEST_F(HostileFiles, SavesAndLogsRefuseLinksAndNamesAnotherUserSteered) {
  ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
  const std::string guard = std::string(kHangGuard) + " ";
  const std::string prepare =
      "mkdir -m 1777 /var/tmp/pub && $N mkdir -m 0755 /var/tmp/pub/N && $N ln -s /var/tmp/pub/N /var/tmp/pub/lnk && "
      "mkdir -m 0700 /var/tmp/rootonly /var/tmp/rootonly/b && printf keep >/var/tmp/rootonly/b/out && "
      "chmod 600 /var/tmp/rootonly/b/out && printf keep >/var/tmp/rootonly/b/trace.log && "
      "mkdir -m 0777 /var/tmp/d0777 && ln -s /var/tmp/rootonly /var/tmp/d0777/rl && "
      "$N mv /var/tmp/d0777/rl /var/tmp/d0777/x";
  const std::string after = "; rc=$?; ls -A /var/tmp/pub/N /var/tmp/rootonly/b; cat /var/tmp/rootonly/b/out "
                            "/var/tmp/rootonly/b/trace.log; exit $rc";
  Run({
      {"prepare", prepare},
      {"theirLink", guard + "$V cm -f /var/tmp/pub/lnk/x.yaf -l X -p 'Admin;a;" + std::string(kPassword) + ";N'" +
                        after},
      {"renamedLink", guard + "$V ep -q -f /var/tmp/d0777/x/b/out" + after},
      {"logTheirLink", guard + "$V sp -g /var/tmp/pub/lnk/new.log" + after},
      {"logRenamedLink", guard + "$V sp -g /var/tmp/d0777/x/b/trace.log" + after},
      {"ownFolder", guard + "$V cm -q -f /var/tmp/pub/N/x.yaf -l X -p 'Admin;a;" + std::string(kPassword) +
                        ";N'; rc=$?; stat -c '%U' /var/tmp/pub/N/x.yaf; exit $rc"},
  });
  ASSERT_EQ(Status("prepare"), 0) << Err("prepare");
  const std::string untouched = "/var/tmp/pub/N:\n\n/var/tmp/rootonly/b:\nout\ntrace.log\nkeepkeep";
  for (const char* step : {"theirLink", "renamedLink", "logTheirLink", "logRenamedLink"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Out(step).find("Generating"), std::string::npos) << Out(step);
    EXPECT_NE(Out(step).find(untouched), std::string::npos) << Out(step);
  }
  // Their link is named with its owner; root's renamed one as a name others
  // may rename.
  EXPECT_NE(Err("theirLink").find("/var/tmp/pub/lnk (a symbolic link that belongs to nobody)"), std::string::npos)
      << Err("theirLink");
  EXPECT_NE(Err("renamedLink").find("/var/tmp/d0777/x (other users may rename names in its folder)"),
            std::string::npos)
      << Err("renamedLink");
  for (const char* step : {"logTheirLink", "logRenamedLink"}) {
    EXPECT_NE(Err(step).find("The command log cannot be opened"), std::string::npos) << step << Err(step);
  }
  EXPECT_EQ(Status("theirLink"), 255);
  EXPECT_EQ(Status("renamedLink"), 255);
  // In their own folder, reached without a link, the new file is theirs.
  EXPECT_EQ(Status("ownFolder"), 0) << Err("ownFolder");
  EXPECT_NE(Out("ownFolder").find("was created.\nnobody\n"), std::string::npos) << Out("ownFolder");
}

// An access file damaged inside its body so that it still decodes, but with
// a public key no key generation makes, is refused as damaged, naming it,
// and copied into no cache; the same file re-enciphered unchanged is taken.
TEST_F(HostileFiles, DamagedPublicKeysAreRefused) {
  const std::vector<std::string> damages = {"even",          "top-bit",       "shorter",
                                            "factor-3",      "factor-4093",   "exponent-1",
                                            "exponent-even", "exponent-huge", "cut"};
  const std::string reader = "/usr/bin/python3 " + Quote(vyrtest::SourceDir() + "/access/tests/yaf_reader.py");
  std::vector<Step> steps;
  for (const std::string& how : damages) {
    steps.push_back({"key-" + how, reader + " damage-key corp.yaf " + key_ + " d-" + how + ".yaf " + how +
                                      " && $V cm -q -f out-" + how + ".yaf -l K -a ./d-" + how + ".yaf"});
  }
  steps.push_back({"unchanged", reader + " damage-key corp.yaf " + key_ +
                                    " same.yaf none && $V cm -q -f unchanged.yaf -l K -a ./same.yaf"});
  Run(steps);
  ASSERT_EQ(Status("unchanged"), 0) << Out("unchanged") << Err("unchanged");
  EXPECT_TRUE(OpensThrough("unchanged.yaf", "same.yaf", kPassword));
  const std::string invalid = Code(0x807A025E);
  for (const std::string& how : damages) {
    ExpectRefused("key-" + how, "d-" + how + ".yaf", "out-" + how + ".yaf");
    EXPECT_NE(Err("key-" + how).find(invalid), std::string::npos) << Err("key-" + how);
    EXPECT_FALSE(Exists("home/.korvo/cache/d-" + how + ".yaf")) << how;
  }
}

// A self-signed certificate damaged on disk (OpenSSL no longer verifies its
// signature) is refused as damaged, naming the file; the undamaged one is
// taken.
TEST_F(HostileFiles, DamagedSelfSignedCertificatesAreRefused) {
  const std::vector<std::string> damages = {"key", "serial", "signature"};
  std::vector<Step> steps = {
      {"certificate", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out cert.key 2>/dev/null && "
                      "openssl req -x509 -new -key cert.key -config cert.cnf -extensions v3 -days 30 "
                      "-out certs/cert.pem"},
      {"undamaged", "$V cm -q -f undamaged.yaf -l C -c 'certs/cert.pem;a'"},
  };
  for (const std::string& how : damages) {
    steps.push_back({"damage-" + how,
                     "/usr/bin/python3 " + Quote(vyrtest::SourceDir() + "/tool/tests/data/damage_cert.py") +
                         " certs/cert.pem certs/" + how + ".pem " + how +
                         " && ! openssl verify -check_ss_sig -CAfile certs/" + how + ".pem certs/" + how + ".pem"});
    steps.push_back({"cert-" + how, "$V cm -q -f cert-" + how + ".yaf -l C -c 'certs/" + how + ".pem;a'"});
  }
  Run(steps);
  ASSERT_EQ(Status("certificate"), 0) << Err("certificate");
  ASSERT_EQ(Status("undamaged"), 0) << Out("undamaged") << Err("undamaged");
  for (const std::string& how : damages) {
    ASSERT_EQ(Status("damage-" + how), 0) << Err("damage-" + how);
    ExpectRefused("cert-" + how, "certs/" + how + ".pem: damaged certificate", "cert-" + how + ".yaf");
  }
}

// A certificate a CA issued, damaged on disk in its RSA modulus so that the
// key can be nobody's, is refused as damaged like a self-signed one; the
// undamaged certificate is taken.
TEST_F(HostileFiles, DamagedKeysOfIssuedCertificatesAreRefused) {
  const std::vector<std::string> damages = {"key-even", "key-factor"};
  std::vector<Step> steps = {
      {"issue", "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Test-CA -days 30 -out ca.pem "
                "2>/dev/null && openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -config cert.cnf "
                "-out leaf.csr 2>/dev/null && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key "
                "-CAcreateserial -extfile cert.cnf -extensions v3 -days 30 -out certs/issued.pem 2>/dev/null"},
      {"undamaged", "$V cm -q -f undamaged.yaf -l C -c 'certs/issued.pem;a'"},
  };
  for (const std::string& how : damages) {
    steps.push_back({"damage-" + how, "python3 " + Quote(vyrtest::SourceDir() + "/tool/tests/data/damage_cert.py") +
                                          " certs/issued.pem certs/" + how + ".pem " + how});
    steps.push_back({"cert-" + how, "$V cm -q -f cert-" + how + ".yaf -l C -c 'certs/" + how + ".pem;a'"});
  }
  Run(steps);
  ASSERT_EQ(Status("issue"), 0) << Err("issue");
  ASSERT_EQ(Status("undamaged"), 0) << Out("undamaged") << Err("undamaged");
  for (const std::string& how : damages) {
    ASSERT_EQ(Status("damage-" + how), 0) << Err("damage-" + how);
    ExpectRefused("cert-" + how, "certs/" + how + ".pem: damaged certificate", "cert-" + how + ".yaf");
  }
}

// A huge access file is refused at once with its size, before it is read.
TEST_F(HostileFiles, HugeAccessFileIsRefusedBeforeReading) {
  Run({{"huge", "truncate -s 3G huge.yaf && " + std::string(kHangGuard) +
                    " $V cm -q -f hugeOut.yaf -l H -a ./huge.yaf"}});
  ExpectRefused("huge", "./huge.yaf (3221225472 bytes", "hugeOut.yaf");
}

// Control characters from a certificate subject, a label and a response
// file reach neither the terminal nor the command log raw: they show as
// \x1b and \x0d.
TEST_F(HostileFiles, ControlCharactersAreShownEscaped) {
  const std::string pwd = kPassword;
  Run({
      {"certificate",
       "printf '[req]\\ndistinguished_name=dn\\nprompt=no\\nutf8=yes\\n[dn]\\nCN=Clear\\033[2J\\rScreen\\n"
       "[v3]\\nbasicConstraints=critical,CA:FALSE\\nkeyUsage=critical,keyEncipherment\\n' > esc.cnf && "
       "openssl req -x509 -newkey rsa:2048 -nodes -keyout esc.key -config esc.cnf -extensions v3 -days 30 "
       "-out certs/esc.pem 2>/dev/null"},
      {"subject", "$V cm -f subject.yaf -l S -c 'certs/esc.pem;a'"},
      {"response", "printf 'cm -q -f rsp.yaf -g rsp.log -l \"Lab\\033[2Jel\\rX\" -p \"Admin;a;" + pwd +
                       ";N\"\\n' > esc.rsp && $V @esc.rsp"},
  });
  ASSERT_EQ(Status("certificate"), 0) << Err("certificate");
  ASSERT_EQ(Status("subject"), 0) << Out("subject") << Err("subject");
  ASSERT_EQ(Status("response"), 0) << Out("response") << Err("response");
  const std::string log =
      vyrtest::RunProcess({"iconv", "-f", "UTF-32", "-t", "UTF-8", root_ / "rsp.log"}).out;
  ASSERT_FALSE(log.empty());
  struct Shown {
    std::string where, text, expected;
  } shown[] = {
      {"subject", Out("subject") + Err("subject"), "Clear\\x1b[2J\\x0dScreen"},
      {"echo", Out("response"), "Lab\\x1b[2Jel\\x0dX"},
      {"log", log, "Lab\\x1b[2Jel\\x0dX"},
  };
  for (const Shown& s : shown) {
    SCOPED_TRACE(s.where);
    EXPECT_NE(s.text.find(s.expected), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find('\x1b'), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find('\r'), std::string::npos) << s.text;
  }
}

// A response-file line whose quote is never closed runs nothing and names
// the file and line; a password split at a blank is masked in the echo.
TEST_F(HostileFiles, ResponseFileQuotesAndSplitPasswords) {
  Run({
      {"unclosed", "printf 'cm -q -f unclosed.yaf -l L -p \"Admin;a;Open#Secret-99;N\\n' > open.rsp && "
                   "$V @open.rsp"},
      {"split", "printf 'cm -q -f split.yaf -l L -p Admin;a;Split#Sec ret-99;N\\n' > split.rsp && $V @split.rsp"},
  });
  EXPECT_NE(Status("unclosed"), 0);
  EXPECT_NE(Err("unclosed").find("open.rsp, line 1: a quote is not closed"), std::string::npos)
      << Err("unclosed");
  EXPECT_FALSE(Exists("unclosed.yaf"));
  const std::string unclosedText = Out("unclosed") + Err("unclosed");
  EXPECT_EQ(unclosedText.find("Open#Secret"), std::string::npos) << unclosedText;
  const std::string splitText = Out("split") + Err("split");
  EXPECT_NE(splitText.find("Admin;a;********"), std::string::npos) << splitText;
  for (const char* part : {"Split#Sec", "ret-99"}) {
    EXPECT_EQ(splitText.find(part), std::string::npos) << splitText;
  }
}

// A key file without a MAC whose certificates are not encrypted opens with
// any password: cm says so in one warning line; a key file with a MAC gets
// no such line.
TEST_F(HostileFiles, KeyFileWithNothingToCheckThePasswordWarns) {
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout kf.key -config cert.cnf -extensions v3 -days 30 "
      "-out kf.pem 2>/dev/null && ";
  Run({
      {"nomac", make + "openssl pkcs12 -export -legacy -nomac -certpbe NONE -in kf.pem -inkey kf.key -passout pass:Right "
                       "-out nomac.p12 && $V cm -q -f nomac.yaf -l N -c 'nomac.p12;a;1;WRONG'"},
      {"withmac", "openssl pkcs12 -export -legacy -in kf.pem -inkey kf.key -passout pass:Right -out mac.p12 && "
                  "$V cm -q -f withmac.yaf -l M -c 'mac.p12;a;1;Right'"},
  });
  const std::string warning = "nothing checks the password given for it";
  ASSERT_EQ(Status("nomac"), 0) << Out("nomac") << Err("nomac");
  EXPECT_NE(Err("nomac").find("nomac.p12 has no integrity check"), std::string::npos) << Err("nomac");
  EXPECT_NE(Err("nomac").find(warning), std::string::npos);
  ASSERT_EQ(Status("withmac"), 0) << Out("withmac") << Err("withmac");
  EXPECT_EQ((Out("withmac") + Err("withmac")).find(warning), std::string::npos) << Err("withmac");
}

}  // namespace

}  // namespace hostile_files_e2e_test
