// The machine policy file under stress, through the built program in a
// private mount namespace: a full disk, many first writers at once, files
// that are not regular, and input the import must refuse. Failures name the
// file they are about.
#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgcatalog.h"
#include "testenv.h"
#include "tooltest.h"

namespace policy_files_e2e_test {

namespace {

using vyrtest::Quote;

constexpr char kMachine[] = "/etc/korvo/vyr_pro-policies.xml";

class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tooltest::MakeSandboxFolders(root_.path(), &etc_, &share_, &home_));
  }

  // Runs the script inside the sandbox; "run NAME ARGS..." runs the program
  // (ended after $GUARD seconds, a minute unless the script sets it: only a
  // guard against a hang) and keeps NAME.out, NAME.err and NAME.rc.
  // With users, the sandbox keeps the real user ids: "runN" runs the program
  // as a second user (with a home of its own; the folder must let it in), and "hold FILE -x|-s" has that user lock a file until
  // "release".
  void Script(const std::string& body, bool users = false) {
    std::string script =
        "set -u\ncd " + Quote(root_.path()) + "\nV=" + Quote(vyrtest::VyrcmdPath()) + "\nGUARD=60" +
        "\nN='setpriv --reuid=65534 --regid=65534 --clear-groups'"
        "\nrun() { n=$1; shift; env LANG=C.UTF-8 LC_ALL=C.UTF-8 timeout $GUARD \"$V\" \"$@\" "
        "</dev/null >$n.out 2>$n.err; echo $? >$n.rc; }\n"
        "runN() { n=$1; shift; mkdir -p nobody && chown 65534:65534 nobody; "
        "env LANG=C.UTF-8 LC_ALL=C.UTF-8 HOME=$PWD/nobody timeout $GUARD $N \"$V\" \"$@\" "
        "</dev/null >$n.out 2>$n.err; echo $? >$n.rc; }\n"
        "hold() { rm -f held.txt; $N sh -c 'exec 3<\"$1\" && flock '$2' 3 && echo held && exec sleep 600' "
        "sh \"$1\" >held.txt & holder=$!; timeout 60 sh -c 'until [ -s held.txt ]; do sleep 0.1; done'; }\n"
        "release() { kill $holder; wait $holder; }\n" +
        body;
    vyrtest::WriteFile(root_ / "script.sh", script);
    vyrtest::ProcessResult r =
        users ? vyrtest::RunProcess({vyrtest::SourceDir() + "/tests/support/sandbox", "--users", "--etc", etc_,
                                     "--share", share_, "--home", home_, "--", "/bin/sh", root_ / "script.sh"})
              : vyrtest::RunSandboxed(etc_, share_, home_, {"/bin/sh", root_ / "script.sh"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  int Status(const std::string& step) { return std::stoi(vyrtest::ReadFile(root_ / (step + ".rc"))); }
  std::string Out(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".out")); }
  std::string Err(const std::string& step) { return vyrtest::ReadFile(root_ / (step + ".err")); }

  vyrtest::TempDir root_;
  std::string etc_, share_, home_;
};

// On a full file system a change fails with the write's error and names the
// file; the file stays as it was, nothing is left behind, and the next
// commands (also in other processes) run once space is free again.
TEST_F(PolicyFiles, FullDiskFailsNamingTheFileAndKeepsIt) {
  Script(
      "mount -t tmpfs -o size=16k tmpfs /etc/korvo || exit 3\n"
      "run set mp -q -a '143;5'\n"
      "cp /etc/korvo/vyr_pro-policies.xml before.xml\n"
      "dd if=/dev/zero of=/etc/korvo/filler bs=1024 count=1024 2>/dev/null\n"
      "run full mp -q -a \"743;$(head -c 6000 /dev/zero | tr '\\0' x)\"\n"
      "run shownFull sp\n"
      "cp /etc/korvo/vyr_pro-policies.xml after.xml\n"
      "ls -A /etc/korvo >listing.txt\n"
      "rm /etc/korvo/filler\n"
      "run freed mp -q -a '143;6'\n"
      "run shown sp\n");
  ASSERT_EQ(Status("set"), 0) << Err("set");
  EXPECT_EQ(Status("full"), 255) << Err("full");  // 124: it hung
  EXPECT_EQ(Err("full"), std::string("vyrcmd: ") + kMachine + ": No space left on device (0x8061001C)\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "after.xml"), vyrtest::ReadFile(root_ / "before.xml"));
  EXPECT_EQ(vyrtest::ReadFile(root_ / "listing.txt"), "filler\nvyr_pro-policies.xml\n");
  EXPECT_EQ(Status("shownFull"), 0) << Err("shownFull");
  EXPECT_NE(Out("shownFull").find(" = 5\n"), std::string::npos) << Out("shownFull");
  ASSERT_EQ(Status("freed"), 0) << Err("freed");
  EXPECT_NE(Out("shown").find(" = 6\n"), std::string::npos) << Out("shown");
}

// Many processes change the machine file at once, when it exists and when
// none does yet: every change is in the file afterwards. The writers start
// together: each waits on a pipe that ends once all are started. Each waits
// behind every save before its own, which on a loaded machine takes long, so
// their guard is far above that.
TEST_F(PolicyFiles, ConcurrentWritersLoseNothingFromTheFirstWriteOn) {
  constexpr int kRounds = 3;
  // Each writer has a home and a folder for its diagnostic trace of its own:
  // the files kept there are not what this test is about.
  Script(
      "GUARD=600\n"
      "for writers in 8 32; do for existing in 0 1; do round=0; while [ $round -lt " +
      std::to_string(kRounds) +
      " ]; do\n"
      "  tag=${writers}_${existing}_$round\n"
      "  rm -f /etc/korvo/vyr_pro-policies.xml\n"
      "  if [ $existing = 1 ]; then run seed_$tag mp -q -a '143;9'; fi\n"
      "  rm -f go; mkfifo go; exec 4<>go 5<go 6>go 4>&-; rm go\n"
      "  i=0; while [ $i -lt $writers ]; do\n"
      "    mkdir -p own$i/tmp own$i/home\n"
      "    (exec 6>&-; read -r _ <&5; exec 5<&-\n"
      "     export TMP=$PWD/own$i/tmp HOME=$PWD/own$i/home; run w_${tag}_$i mp -q -a \"141;w$i;v$i\") &\n"
      "    i=$((i + 1)); done; exec 6>&- 5<&-; wait\n"
      "  cp /etc/korvo/vyr_pro-policies.xml result_$tag.xml\n"
      "  round=$((round + 1)); done; done; done\n");
  for (int writers : {8, 32}) {
    for (int existing : {0, 1}) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(writers) + "_" + std::to_string(existing) + "_" +
                                std::to_string(round);
        SCOPED_TRACE(tag);
        const std::string file = vyrtest::ReadFile(root_ / ("result_" + tag + ".xml"));
        for (int i = 0; i < writers; ++i) {
          const std::string step = "w_" + tag + "_" + std::to_string(i);
          EXPECT_EQ(Status(step), 0) << Err(step);
          EXPECT_NE(file.find("<name>w" + std::to_string(i) + "</name>"), std::string::npos)
              << "change " << i << " lost:\n" << file;
        }
        EXPECT_EQ(file.find("<int>9</int>") != std::string::npos, existing == 1) << file;
      }
    }
  }
}

// A FIFO as the machine file or as the import source would block every
// command for ever; it is refused at once, naming the path. A folder given
// as the input file says it is a folder.
TEST_F(PolicyFiles, FilesThatAreNotRegularAreRefusedNamingThem) {
  const std::string good = home_ + "/good.xml";
  vyrtest::WriteFile(good, "<export><policies/></export>");
  const std::string fifo = home_ + "/in.xml";
  Script("mkfifo /etc/korvo/vyr_pro-policies.xml\n"
         "run sp sp\n"
         "run mp mp -q -a '143;5'\n"
         "run ep ep -q -f " + Quote(home_ + "/out.xml") + "\n"
         "run ip ip -q -f " + Quote(good) + "\n"
         "rm /etc/korvo/vyr_pro-policies.xml\n"
         "mkfifo " + Quote(fifo) + "\n"
         "run ipFifo ip -q -f " + Quote(fifo) + "\n"
         "run ipFolder ip -q -f " + Quote(home_) + "\n"
         "run shFolder sh -q -f " + Quote(home_) + "\n"
         "run epFolder ep -q -f " + Quote(home_) + "\n");
  const std::string special =
      ": The path is not valid, or it names something other than a regular file (a pipe, a socket or a "
      "device) (0x800700A1)\n";
  for (const char* step : {"sp", "mp", "ep", "ip"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255);  // 124: it blocked
    EXPECT_EQ(Err(step), std::string("vyrcmd: ") + kMachine + special);
  }
  EXPECT_EQ(Status("ipFifo"), 255);
  EXPECT_EQ(Err("ipFifo"), "vyrcmd: " + fifo + special);
  for (const char* step : {"ipFolder", "shFolder", "epFolder"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255);
    EXPECT_EQ(Err(step), "vyrcmd: " + home_ + ": The path names a folder where a file is expected (0x80610002)\n");
  }
}

// The files a user names for output, over targets that are not regular
// files, in a folder all may write: a device node (/dev/null's numbers) and
// a FIFO with a reader take the export and stay what they are, also through
// a link; a FIFO without a reader and a block device are refused at once,
// in one line naming the path. Another user's file, their link at the
// target or on the way, and any name in a folder where others may rename
// names are refused in one line naming them (and whose they are), with
// nothing written where the link points. That user cannot replace root's
// file; where the folder is theirs, root's file they replace becomes theirs
// with no more than their umask allows. A new access file is never written
// over any of them.
TEST_F(PolicyFiles, OutputFilesThatAreNotRegularAreNeverReplaced) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "device nodes and a second user need root";
  }
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  Script("mkdir -m 1777 k\n"
         "mkdir -m 700 vault && echo secret >vault/secret && chmod 600 vault/secret\n"
         "mkdir -m 777 open\n"
         "mkdir -m 1777 s && chown 65534:65534 s && echo root >s/rootfile && chmod 666 s/rootfile\n"
         "mknod -m 666 k/null c 1 3\n"
         "mknod -m 600 k/block b 240 0\n"
         "mkfifo -m 666 k/fifo\n"
         "ln -s null k/link\n"
         "$N sh -c 'echo theirs >k/theirs && chmod 640 k/theirs'\n"
         "$N ln -s \"$PWD/vault/secret\" k/theirlink\n"
         "$N ln -s \"$PWD/vault/new.xml\" k/theirdangling\n"
         "$N ln -s \"$PWD/vault\" k/theirfolder\n"
         "echo mine >k/mine\n"
         "run set mp -q -a '143;5'\n"
         "run null ep -q -f k/null\n"
         "run link ep -q -f k/link\n"
         "run block ep -q -f k/block\n"
         "run unread ep -q -f k/fifo\n"
         // The FIFO has a reader (this shell) before the export starts; cat
         // gets to the end once the shell lets go too.
         "exec 3<>k/fifo\n"
         "cat <k/fifo >fifo.got 3<&- & reader=$!\n"
         "run fifo ep -q -f k/fifo\n"
         "exec 3<&-\n"
         "wait $reader\n"
         "run theirs ep -q -f k/theirs\n"
         "run theirlink ep -q -f k/theirlink\n"
         "run theirdangling ep -q -f k/theirdangling\n"
         "run theirfolder ep -q -f k/theirfolder/new.xml\n"
         "run open ep -q -f open/out.xml\n"
         "runN mine ep -q -f k/mine\n"
         "(umask 022 && runN rootfile ep -q -f s/rootfile)\n"
         "for t in null block fifo link; do\n"
         "  run cm$t cm -q -f k/$t -l Corp -p 'Admin;a;Str0ng-Pass#2026;N'\n"
         "done\n"
         "stat -c '%n %F %a %t,%T %U' k/null k/block k/fifo k/link k/theirs k/mine s/rootfile >kinds.txt\n"
         "ls -A k >listing.txt\n"
         "ls -A vault open >others.txt\n",
         true);
  ASSERT_EQ(Status("set"), 0) << Err("set");
  for (const char* step : {"null", "link", "fifo", "rootfile"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 0) << Err(step);
    EXPECT_EQ(Err(step), "");
  }
  EXPECT_NE(vyrtest::ReadFile(root_ / "fifo.got").find("<int>5</int>"), std::string::npos)
      << vyrtest::ReadFile(root_ / "fifo.got");
  const std::string k = root_ / "k/";
  EXPECT_EQ(Status("block"), 255);
  EXPECT_EQ(Err("block"), "vyrcmd: k/block: The path is not valid, or it names something other than a regular file "
                          "(a pipe, a socket or a device) (0x800700A1)\n");
  EXPECT_EQ(Status("unread"), 255);  // 124: it waited for a reader
  EXPECT_EQ(Err("unread"), "vyrcmd: k/fifo: No such device or address (0x80610006)\n");
  EXPECT_EQ(Status("mine"), 255);
  EXPECT_EQ(Err("mine"), "vyrcmd: k/mine: The operation is not permitted (0x80610001)\n");
  const struct {
    const char* step;
    const char* line;
  } refused[] = {
      {"theirs", "vyrcmd: k/theirs (belongs to nobody, in a folder other users may write)"},
      {"theirlink", "vyrcmd: k/theirlink (a symbolic link that belongs to nobody)"},
      {"theirdangling", "vyrcmd: k/theirdangling (a symbolic link that belongs to nobody)"},
      {"theirfolder", "vyrcmd: k/theirfolder (a symbolic link that belongs to nobody)"},
      {"open", "vyrcmd: open/out.xml (other users may rename names in its folder)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.step);
    EXPECT_EQ(Status(r.step), 255);
    EXPECT_EQ(Err(r.step), std::string(r.line) + ": The operation is not permitted (0x80610001)\n");
  }
  for (const char* t : {"null", "block", "fifo", "link"}) {
    const std::string step = std::string("cm") + t;
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Err(step);
    EXPECT_NE(Err(step).find("already exists"), std::string::npos) << Err(step);
  }
  EXPECT_EQ(vyrtest::ReadFile(root_ / "kinds.txt"),
            "k/null character special file 666 1,3 root\n"
            "k/block block special file 600 f0,0 root\n"
            "k/fifo fifo 666 0,0 root\n"
            "k/link symbolic link 777 0,0 root\n"
            "k/theirs regular file 640 0,0 nobody\n"
            "k/mine regular file 644 0,0 root\n"
            "s/rootfile regular file 644 0,0 nobody\n");
  EXPECT_EQ(vyrtest::ReadFile(k + "theirs"), "theirs\n");
  EXPECT_EQ(vyrtest::ReadFile(k + "mine"), "mine\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "vault/secret"), "secret\n");
  EXPECT_NE(vyrtest::ReadFile(root_ / "s/rootfile").find("<int>5</int>"), std::string::npos);
  EXPECT_EQ(vyrtest::ReadFile(root_ / "listing.txt"),
            "block\nfifo\nlink\nmine\nnull\ntheirdangling\ntheirfolder\ntheirlink\ntheirs\n");
  EXPECT_EQ(vyrtest::ReadFile(root_ / "others.txt"), "open:\n\nvault:\nsecret\n");
}

// An integer the policy cannot hold exactly and a field too many are
// refused, the policy named, and the machine file stays as it was.
TEST_F(PolicyFiles, BadValuesAreRefusedAndChangeNothing) {
  const std::string source = home_ + "/in.xml";
  vyrtest::WriteFile(source,
                     "<export><policies><policy id='OutOfDateCertificatesDelay'><int>99999999999999999999</int>"
                     "</policy></policies></export>");
  Script("run set mp -q -a '143;45'\n"
         "cp /etc/korvo/vyr_pro-policies.xml before.xml\n"
         "run import ip -q -f " + Quote(source) + "\n"
         "run extra mp -q -a '143;5;extra'\n"
         "run extraBool mp -q -a '142;y;extra'\n"
         "cp /etc/korvo/vyr_pro-policies.xml after.xml\n");
  ASSERT_EQ(Status("set"), 0) << Err("set");
  EXPECT_EQ(Status("import"), 255);
  EXPECT_EQ(Err("import"), "vyrcmd: " + source +
                               ": policy 143: \"99999999999999999999\" is not a whole number from 0 to "
                               "2147483646: The data is not valid (0x8007000D)\n");
  EXPECT_EQ(Status("extra"), 255);
  EXPECT_EQ(Status("extraBool"), 255);
  EXPECT_EQ(vyrtest::ReadFile(root_ / "after.xml"), vyrtest::ReadFile(root_ / "before.xml"));
}

// Another user locks the machine file (0644, as mp makes it) and never lets
// go. Commands that read policies still end, with the file's values (every
// save replaces the file whole, so its last content is whole); a change
// fails naming the file and leaves it as it was.
TEST_F(PolicyFiles, AnotherUsersLockNeverHangsACommand) {
  Script("run set mp -q -a '143;5'\n"
         "chmod 644 /etc/korvo/vyr_pro-policies.xml\n"
         "cp /etc/korvo/vyr_pro-policies.xml before.xml\n"
         "for how in -x -s; do\n"
         "  hold /etc/korvo/vyr_pro-policies.xml $how\n"
         "  run sp$how sp\n"
         "  run ep$how ep -q -f ep$how.xml\n"
         "  run mp$how mp -q -a '143;6'\n"
         "  release\n"
         "done\n"
         "cp /etc/korvo/vyr_pro-policies.xml after.xml\n",
         true);
  ASSERT_EQ(Status("set"), 0) << Err("set");
  for (const std::string how : {"-x", "-s"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(Status("sp" + how), 0) << Err("sp" + how);  // 124: it hung
    EXPECT_NE(Out("sp" + how).find(" = 5\n"), std::string::npos) << Out("sp" + how);
    EXPECT_EQ(Status("ep" + how), 0) << Err("ep" + how);
    EXPECT_NE(vyrtest::ReadFile(root_ / ("ep" + how + ".xml")).find("<int>5</int>"), std::string::npos);
    EXPECT_EQ(Status("mp" + how), 255);
    EXPECT_EQ(Err("mp" + how), std::string("vyrcmd: ") + kMachine +
                                   ": The file is being used by another process (0x80070020)\n");
  }
  EXPECT_EQ(vyrtest::ReadFile(root_ / "after.xml"), vyrtest::ReadFile(root_ / "before.xml"));
}

// A machine file that a second user cannot reach, because /etc/korvo is
// shut to them or because of the file's own mode, is the same error naming
// the file, and nothing is shown or exported in its place; only a file that
// does not exist means the defaults.
TEST_F(PolicyFiles, UnreachableMachineFileIsOneErrorForAnotherUser) {
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  Script("mkdir -m 1777 out\n"
         "run set mp -q -a '143;5'\n"
         "chmod 700 /etc/korvo\n"
         "runN spFolder sp\n"
         "runN epFolder ep -q -f out/folder.xml\n"
         "chmod 755 /etc/korvo\n"
         "chmod 600 /etc/korvo/vyr_pro-policies.xml\n"
         "runN spFile sp\n"
         "runN epFile ep -q -f out/file.xml\n"
         "rm /etc/korvo/vyr_pro-policies.xml\n"
         "runN spMissing sp\n"
         "ls -A out >listing.txt\n",
         true);
  ASSERT_EQ(Status("set"), 0) << Err("set");
  const std::string denied = std::string("vyrcmd: ") + kMachine + ": Access is denied (0x80070005)\n";
  for (const char* step : {"spFolder", "epFolder", "spFile", "epFile"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Status(step), 255) << Out(step);
    EXPECT_EQ(Err(step), denied);
    EXPECT_EQ(Out(step).find(" = "), std::string::npos) << Out(step);
  }
  EXPECT_EQ(vyrtest::ReadFile(root_ / "listing.txt"), "");
  EXPECT_EQ(Status("spMissing"), 0) << Err("spMissing");
}

}  // namespace

}  // namespace policy_files_e2e_test
