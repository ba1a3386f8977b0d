// The listener against a private dbus-daemon per test. libdbus reads the
// system-bus address once per process, so every daemon of this program
// listens on the same socket path in a folder of the program's own. The
// program does not link libdbus: the listener opens it as vyrcmd does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqpower.h"
#include "foundation/wqtime.h"
#include "testenv.h"

namespace {

constexpr const char* kInterface = "org.example.Test.hibernate";

// Made on the first call and never deleted, so the folder's path stays the same for all the
// daemons and for the address that the listener's library remembers.
vyrtest::TempDir& BusFolder() {
  static vyrtest::TempDir* folder = new vyrtest::TempDir();
  return *folder;
}

std::string SocketPath() { return BusFolder() / "bus"; }

std::string Address() { return "unix:path=" + SocketPath(); }

// SetUp of a global environment runs before the first test, and so before any listener can read
// the address. Registering it from a static initialiser puts it in place before the tests are
// started; the framework then owns the object.
struct Environment : ::testing::Environment {
  void SetUp() override { setenv("DBUS_SYSTEM_BUS_ADDRESS", Address().c_str(), 1); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// One dbus-daemon with a configuration of its own; stopped at the end.
class Bus {
 public:
  // Writes the configuration, starts the daemon and waits until it answers. When it cannot be
  // started or does not answer within 20 seconds, ready() stays false, so a test must check that
  // before it uses the bus.
  Bus() {
    std::string config = BusFolder() / "bus.conf";
    // The policy lets any user own any name and send or receive signals and calls. A message that
    // a listener does not report was therefore dropped by the listener, not held back by the
    // daemon.
    vyrtest::WriteFile(config,
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>system</type><listen>" + Address() + "</listen>\n"
                       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
                       "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>\n"
                       "<allow receive_type=\"signal\"/><allow receive_type=\"method_call\"/>\n"
                       "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>\n"
                       "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>\n"
                       "<allow send_destination=\"*\"/></policy></busconfig>\n");
    // All daemons use one socket path, so whatever an earlier one left there is removed before the
    // new one binds it.
    unlink(SocketPath().c_str());
    pid_ = fork();
    if (pid_ == 0) {
      // The daemon ends with this program, and keeps no pipe of the test
      // runner open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // With --nofork the daemon remains the process that was forked here, so pid_ is the right
      // one to signal and to wait for. The program is looked up in PATH.
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(),
             static_cast<char*>(nullptr));
      // Reached only when the program cannot be started. _exit skips the exit handlers copied from
      // the test program, which must not run a second time in the child.
      _exit(127);
    }
    // Ready once it answers on its socket.
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000;) {
      if (Call({"org.freedesktop.DBus.GetId"}).status == 0) {
        ready_ = true;
        break;
      }
      WQTHR_Sleep(10);
    }
  }
  // Waiting after the signal reaps the child and makes sure the daemon has gone when the
  // destructor returns. The next Bus can then take over the path, and a test can end the bus at a
  // known point by closing a scope.
  ~Bus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // Calls the bus daemon itself; method is the full member name, followed by arguments if there
  // are any. --print-reply makes dbus-send wait for the answer, so the status tells whether the
  // bus replied and the output holds the reply's text.
  static vyrtest::ProcessResult Call(const std::vector<std::string>& method) {
    std::vector<std::string> argv = {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus"};
    argv.insert(argv.end(), method.begin(), method.end());
    return vyrtest::RunProcess(argv, "", {"DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
  }

  // Broadcasts one signal without a destination, so it reaches only connections whose match rule
  // fits. A caller must first see the listener's rule on the bus, or the signal is lost. The call
  // returns after dbus-send has ended, so successive signals are sent one after the other.
  static void Signal(const std::string& interface, const std::string& member) {
    vyrtest::ProcessResult r = vyrtest::RunProcess(
        {"dbus-send", "--system", "--type=signal", "/org/example/Power", interface + "." + member}, "",
        {"DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Waits until some connection has subscribed with rule.
  static bool WaitForRule(const std::string& rule) {
    // The unsigned difference of two tick counts stays right when the 32-bit counter wraps between
    // them, which a comparison with a computed end time would not.
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000;) {
      vyrtest::ProcessResult r = Call({"org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
      // The quotes that the reply puts around a rule are part of the search, so a longer rule that
      // merely contains this one does not count.
      if (r.out.find("\"" + rule + "\"") != std::string::npos) {
        return true;
      }
      WQTHR_Sleep(10);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Collects what a listener reports. The callback may run on another thread than the test, so the
// codes are guarded by the lock, and the event only wakes a waiting test early. The object is
// handed over as a plain pointer and must outlive the listener.
struct Received {
  std::mutex lock;
  std::vector<uint64_t> codes;
  std::atomic<bool> wrongOwner{false};
  WQEvent* arrived = nullptr;
  Received() { WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &arrived); }
  ~Received() { WQSYNC_CloseEvent(arrived); }
  // Returns a copy made under the lock, so a test can compare the list while more codes come in.
  std::vector<uint64_t> Codes() {
    std::lock_guard<std::mutex> guard(lock);
    return codes;
  }
  // Waits for n codes in all.
  bool WaitFor(size_t n) {
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000;) {
      if (Codes().size() >= n) {
        return true;
      }
      // A wake-up is only a hint to look again: several codes may arrive before one wait returns,
      // so the length of the list decides. The limit of 100 ms keeps the overall deadline in view.
      WQSYNC_WaitEvent(arrived, 100);
    }
    return false;
  }
};

// The callback given to the listeners; owner is the pointer passed at their start. The event is
// set after the lock is released, so the woken test does not run straight into a held lock.
void OnEvent(void* owner, uint64_t code) {
  auto* received = static_cast<Received*>(owner);
  {
    std::lock_guard<std::mutex> guard(received->lock);
    received->codes.push_back(code);
  }
  WQSYNC_SetEvent(received->arrived);
}

// Must equal, character for character, the rule that the listener subscribes with as the daemon
// lists it; otherwise WaitForRule runs into its time limit.
std::string Rule(const char* interface) { return std::string("type='signal',interface='") + interface + "'"; }

TEST(PowerListener, HibernateAndThawReachTheOwnerOthersDoNot) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  Received received;
  _PowerEvtListenerThread* listener = nullptr;
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &listener), S_OK);
  ASSERT_TRUE(Bus::WaitForRule(Rule(kInterface)));

  Bus::Signal(kInterface, "Other");               // same interface, other member
  Bus::Signal("org.example.Elsewhere", "Hibernate");  // other interface
  Bus::Signal(kInterface, "Hibernate");
  Bus::Signal(kInterface, "Thaw");
  ASSERT_TRUE(received.WaitFor(2));
  // A marker sent last: once it is in, everything before it was read.
  Bus::Signal(kInterface, "Thaw");
  ASSERT_TRUE(received.WaitFor(3));
  // The comparison is of the entire list in order. Either of the two unwanted signals, sent ahead
  // of the good ones, would show up here as an extra code.
  EXPECT_EQ(received.Codes(), (std::vector<uint64_t>{WQPOWER_EVENT_HIBERNATE, WQPOWER_EVENT_THAW, WQPOWER_EVENT_THAW}));

  uint32_t start = WQTIME_GetTickCount();
  // Stopping must interrupt a listener that is idle on a quiet bus, so the time it takes is
  // limited as well.
  WQPOWER_StopListener(listener);
  EXPECT_LT(WQTIME_GetTickCount() - start, 5000u);
}

TEST(PowerListener, MethodCallsNamedLikeTheSignalsAreIgnored) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  Received received;
  _PowerEvtListenerThread* listener = nullptr;
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &listener), S_OK);
  ASSERT_TRUE(Bus::WaitForRule(Rule(kInterface)));
  // Calls addressed straight to every connection on the bus, the
  // listener's among them.
  vyrtest::ProcessResult names = Bus::Call({"org.freedesktop.DBus.ListNames"});
  size_t sent = 0;
  // Finds the unique names, which the reply prints in quotes and which start with a colon;
  // well-known names such as org.freedesktop.DBus are passed over. For ":1.3", at is the opening
  // quote and the closing one is at + 5, so four characters are taken.
  for (size_t at = names.out.find("\":"); at != std::string::npos; at = names.out.find("\":", at + 1)) {
    std::string name = names.out.substr(at + 1, names.out.find('"', at + 1) - at - 1);
    // The status is not checked, because some listed names no longer exist: the dbus-send that
    // asked for the list had a name of its own and has already ended.
    vyrtest::RunProcess({"dbus-send", "--system", "--type=method_call", "--dest=" + name, "/org/example/Power",
                         std::string(kInterface) + ".Hibernate"},
                        "", {"DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
    ++sent;
  }
  EXPECT_GE(sent, 1u);
  Bus::Signal(kInterface, "Thaw");  // marker
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(received.Codes(), (std::vector<uint64_t>{WQPOWER_EVENT_THAW}));
  WQPOWER_StopListener(listener);
}

TEST(PowerListener, TwoListenersEachGetEverySignal) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  Received first, second;
  _PowerEvtListenerThread* a = nullptr;
  _PowerEvtListenerThread* b = nullptr;
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &first, kInterface, &a), S_OK);
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &second, kInterface, &b), S_OK);
  // Both rules in: the listing names the rule once per connection.
  for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000; WQTHR_Sleep(10)) {
    std::string out = Bus::Call({"org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"}).out;
    std::string rule = "\"" + Rule(kInterface) + "\"";
    // WaitForRule would be content with the first listener's subscription. Searching again from
    // one character further requires a second occurrence, so the signal is not sent before both
    // are subscribed.
    size_t first = out.find(rule);
    if (first != std::string::npos && out.find(rule, first + 1) != std::string::npos) {
      break;
    }
  }
  Bus::Signal(kInterface, "Hibernate");
  EXPECT_TRUE(first.WaitFor(1));
  EXPECT_TRUE(second.WaitFor(1));
  WQPOWER_StopListener(a);
  WQPOWER_StopListener(b);
}

TEST(PowerListener, WithoutCallbackSignalsAreDropped) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  _PowerEvtListenerThread* listener = nullptr;
  ASSERT_EQ(WQPOWER_StartListener(nullptr, nullptr, kInterface, &listener), S_OK);
  ASSERT_TRUE(Bus::WaitForRule(Rule(kInterface)));
  Bus::Signal(kInterface, "Hibernate");
  // Without a callback the listener still subscribes and reads; the signal must not bring its
  // thread down.
  EXPECT_TRUE(listener->IsRunning());
  WQPOWER_StopListener(listener);
}

// A listener on interfaceName (NULL: the default) reports the signal
// member as code, and nothing else.
void ExpectReported(const char* interfaceName, const char* member, uint64_t code) {
  Received received;
  _PowerEvtListenerThread* listener = nullptr;
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, interfaceName, &listener), S_OK);
  // A null name makes the listener use the default, so the rule to wait for and the signal to send
  // must be built from that default too.
  const char* listened = interfaceName != nullptr ? interfaceName : WQPOWER_DEFAULT_INTERFACE;
  EXPECT_TRUE(Bus::WaitForRule(Rule(listened)));
  Bus::Signal(listened, member);
  EXPECT_TRUE(received.WaitFor(1));
  // Stopped before the codes are read, so that nothing more can be added to the list and the
  // comparison covers the listener's whole life.
  WQPOWER_StopListener(listener);
  EXPECT_EQ(received.Codes(), (std::vector<uint64_t>{code}));
}

TEST(PowerListener, DefaultInterfaceIsTheSetting) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  ExpectReported(nullptr, "Hibernate", WQPOWER_EVENT_HIBERNATE);
  _PowerEvtListenerThread* listener = nullptr;
  EXPECT_EQ(WQPOWER_StartListener(&OnEvent, nullptr, "not an interface", &listener), E_INVALIDARG);
}

TEST(PowerListener, WithoutABusTheThreadEndsWithFailure) {
  unlink(SocketPath().c_str());  // no daemon
  Received received;
  _PowerEvtListenerThread* listener = nullptr;
  // Starting succeeds even with no bus to connect to. The failure appears later, as the end of the
  // thread and its RunResult, so a caller cannot take S_OK as proof of a connection.
  ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &listener), S_OK);
  for (uint32_t start = WQTIME_GetTickCount(); listener->IsRunning() && WQTIME_GetTickCount() - start < 20000;) {
    WQTHR_Sleep(5);
  }
  EXPECT_FALSE(listener->IsRunning());
  EXPECT_EQ(listener->RunResult(), E_FAIL);
  uint32_t start = WQTIME_GetTickCount();
  WQPOWER_StopListener(listener);
  EXPECT_LT(WQTIME_GetTickCount() - start, 1000u);
  EXPECT_TRUE(received.Codes().empty());
}

TEST(PowerListener, ABusThatGoesAwayEndsTheListenerNotTheProcess) {
  Received received;
  _PowerEvtListenerThread* listener = nullptr;
  {
    // The inner scope ends the daemon while the listener is still connected. libdbus by default
    // ends the process when a shared bus connection is lost, so reaching the checks after the
    // scope is part of what is tested.
    Bus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &listener), S_OK);
    ASSERT_TRUE(Bus::WaitForRule(Rule(kInterface)));
  }
  for (uint32_t start = WQTIME_GetTickCount(); listener->IsRunning() && WQTIME_GetTickCount() - start < 20000;) {
    WQTHR_Sleep(5);
  }
  EXPECT_FALSE(listener->IsRunning());
  EXPECT_EQ(listener->RunResult(), E_FAIL);
  WQPOWER_StopListener(listener);
}

// Our own name checks; fuzz/power_names.cpp holds them to the library's.
TEST(PowerListener, InterfaceAndBusNamesAreCheckedAsTheBusDoes) {
  struct Row {
    std::string name;
    bool interfaceName;
    bool busName;
  };
  // Exactly WQPOWER_MAX_NAME characters: two for "a." and the rest filled with 'b'. The row with
  // one more 'b' is the first length refused.
  const std::string longest = "a." + std::string(WQPOWER_MAX_NAME - 2, 'b');
  const Row rows[] = {
      {"org.example.Power", true, true},
      {"a.b", true, true},
      {"_a._b9", true, true},
      {"A.B.c_d", true, true},
      {longest, true, true},
      {longest + "b", false, false},
      {"a-b.c", false, true},
      {"-a.b-", false, true},
      {":1.5", false, true},
      {":a.b-c.9", false, true},
      // The library's unique names: any run of name characters whose
      // dots are each followed by one.
      {":.1", false, true},
      {":", false, true},
      {":1", false, true},
      {":" + std::string(WQPOWER_MAX_NAME, '1'), false, false},
      {"", false, false},
      {"a", false, false},
      {".a.b", false, false},
      {"a.b.", false, false},
      {"a..b", false, false},
      {"a.1b", false, false},
      {"1a.b", false, false},
      {"a.b c", false, false},
      {"a.b\xc3\xa9", false, false},
      {"a:b.c", false, false},
      {"a.b/c", false, false},
      {":1..5", false, false},
      {":1.5.", false, false},
      {":.", false, false},
      {":..1", false, false},
      {"::1.5", false, false},
  };
  // Both checks see the same names, which brings out where they part: a hyphen is allowed in bus
  // names only, and only a bus name that starts with a colon may have elements beginning with a
  // digit.
  for (const Row& row : rows) {
    EXPECT_EQ(WQPOWER_IsInterfaceName(row.name.c_str()), row.interfaceName) << row.name;
    EXPECT_EQ(WQPOWER_IsBusName(row.name.c_str()), row.busName) << row.name;
  }
  EXPECT_FALSE(WQPOWER_IsInterfaceName(nullptr));
  EXPECT_FALSE(WQPOWER_IsBusName(nullptr));
  _PowerEvtListenerThread* listener = nullptr;
  EXPECT_EQ(WQPOWER_StartListenerFrom(nullptr, nullptr, kInterface, "a-b.c", &listener), S_OK);
  WQPOWER_StopListener(listener);
  EXPECT_EQ(WQPOWER_StartListenerFrom(nullptr, nullptr, kInterface, "a..b", &listener), E_INVALIDARG);
  // The variable still held the listener stopped above, so this also shows that a refused start
  // clears the out value.
  EXPECT_EQ(listener, nullptr);
  EXPECT_EQ(WQPOWER_StartListenerFrom(nullptr, nullptr, (longest + "b").c_str(), nullptr, &listener),
            E_INVALIDARG);
  EXPECT_EQ(listener, nullptr);
}

// Waits for the thread's end; false when it still runs.
bool Ends(_PowerEvtListenerThread* listener) {
  for (uint32_t start = WQTIME_GetTickCount(); listener->IsRunning() && WQTIME_GetTickCount() - start < 20000;) {
    WQTHR_Sleep(5);
  }
  return !listener->IsRunning();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A missing file, and one without the library's functions.
TEST(PowerListener, WithoutTheLibraryListenersEndSayingSoOnce) {
  Bus bus;
  ASSERT_TRUE(bus.ready());
  for (const char* file : {"libvyr-absent-bus.so.3", "libc.so.6"}) {
    // The choice of library applies to the program and not to one listener, so it is set back
    // after the loop for the tests that follow.
    WQPOWER_SetBusLibrary(file);
    Received received;
    _PowerEvtListenerThread* first = nullptr;
    _PowerEvtListenerThread* second = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &first), S_OK);
    ASSERT_EQ(WQPOWER_StartListener(&OnEvent, &received, kInterface, &second), S_OK);
    // Both threads must have ended before the captured text is taken, or a late message would be
    // missed. The result is asserted only after the capture is closed, so that a failure here does
    // not leave stderr redirected.
    const bool ended = Ends(first) && Ends(second);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << file;
    EXPECT_EQ(first->RunResult(), E_NOT_SUPPORTED) << file;
    EXPECT_EQ(second->RunResult(), E_NOT_SUPPORTED) << file;
    // Exactly one message per library file, although two listeners failed on it. The file changes
    // with the loop, and the second one must be reported again.
    EXPECT_EQ(Count(err, std::string("The message bus library (") + file + ") cannot be loaded"), 1u) << err;
    WQPOWER_StopListener(first);
    WQPOWER_StopListener(second);
  }
  // The usual library again: the failed loads are not kept.
  WQPOWER_SetBusLibrary(nullptr);
  ExpectReported(kInterface, "Thaw", WQPOWER_EVENT_THAW);
}

}  // namespace
