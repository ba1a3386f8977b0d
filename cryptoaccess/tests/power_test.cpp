// Power events of a crypto access object against a private dbus-daemon per
// test: "Hibernate" from the owner of the configured bus name releases the
// keys of the power group, "Thaw" refreshes the tokens, and the same
// signals from anyone else change nothing. libdbus reads the system-bus
// address once per process, so every daemon of this program listens on one
// socket path in a folder of the program's own.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/wqca_object.h"
#include "ca_test_util.h"
#include "cryptoaccess/wqcapower.h"
#include "foundation/wqtime.h"

namespace {

constexpr const char* kInterface = "org.example.Test.hibernate";
constexpr const char* kSender = "org.example.Test.Power";

// Made on first use and never destroyed, so the socket path stays the same for every daemon up to
// the end of the process.
vyrtest::TempDir& BusFolder() {
  static vyrtest::TempDir* folder = new vyrtest::TempDir();
  return *folder;
}
std::string SocketPath() { return BusFolder() / "bus"; }
std::string Address() { return "unix:path=" + SocketPath(); }

struct Environment : ::testing::Environment {
  void SetUp() override {
    // The test's own connections use libdbus beside the listener thread:
    // its global set-up runs once, before any thread starts.
    dbus_threads_init_default();
    // Must run before the first bus connection of the process, because libdbus would keep whatever
    // address it read then.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", Address().c_str(), 1);
    ASSERT_EQ(WQCA_SetPowerEventSource(kSender, kInterface), S_OK);
  }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs dbus-send as a separate process, so asking the daemon needs no connection in this one. With
// --print-reply it waits for the answer, and status 0 means that the daemon replied.
vyrtest::ProcessResult BusCall(const std::vector<std::string>& method) {
  std::vector<std::string> argv = {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus"};
  argv.insert(argv.end(), method.begin(), method.end());
  return vyrtest::RunProcess(argv, "", {"DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
}

// One dbus-daemon with a configuration of its own; stopped at the end.
class Bus {
 public:
  Bus() {
    const std::string config = BusFolder() / "bus.conf";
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
    // Removes the socket left by an earlier daemon, so the new one can bind the path.
    unlink(SocketPath().c_str());
    pid_ = fork();
    if (pid_ == 0) {
      // Ends the daemon if the test process dies before the destructor can stop it; the setting
      // survives the exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // With --nofork the daemon keeps the pid of this child, which the destructor signals and
      // waits for.
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(),
             static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit leaves without running the exit handlers and flushing
      // the buffers copied from the parent.
      _exit(127);
    }
    // Asks every 10 ms for up to 20 seconds. The unsigned difference stays right when the tick
    // count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms. A constructor cannot use ASSERT, so the
    // result is kept for SetUp to check.
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000; WQTHR_Sleep(10)) {
      if (BusCall({"org.freedesktop.DBus.GetId"}).status == 0) {
        ready_ = true;
        break;
      }
    }
  }
  ~Bus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure the daemon is gone before the next test starts one
      // on the same path.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // The daemon drops a broadcast that matches no rule, so a signal sent before the listener has
  // registered would be lost. The quotes around the rule require the whole rule to match; on
  // timeout the last listing is printed.
  static bool WaitForRule(const std::string& rule) {
    std::string out;
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000; WQTHR_Sleep(10)) {
      out = BusCall({"org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"}).out;
      if (out.find("\"" + rule + "\"") != std::string::npos) {
        return true;
      }
    }
    ADD_FAILURE() << out;
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A connection that owns a bus name (or none) and emits signals.
class Emitter {
 public:
  explicit Emitter(const char* name) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection is separate from any other in this process, so signals really come from
    // another bus client than the listener.
    connection_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (connection_ != nullptr) {
      // By default libdbus ends the process when a bus connection is lost, and here a daemon is
      // stopped after every test.
      dbus_connection_set_exit_on_disconnect(connection_, FALSE);
      if (name != nullptr) {
        // Without queueing, a name that is already taken gives a plain refusal, so owns_ is true
        // only for the actual owner.
        owns_ = dbus_bus_request_name(connection_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
      }
    }
    dbus_error_free(&error);
  }
  ~Emitter() {
    if (connection_ != nullptr) {
      // A private connection has to be closed before its last reference is dropped.
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool owns() const { return owns_; }
  // destination NULL: a broadcast.
  void Emit(const char* member, const char* destination = nullptr, const char* interfaceName = kInterface) {
    DBusMessage* message = dbus_message_new_signal("/org/example/Power", interfaceName, member);
    if (destination != nullptr) {
      dbus_message_set_destination(message, destination);
    }
    dbus_connection_send(connection_, message, nullptr);
    // Sending only queues the message; the flush blocks until it is written to the socket.
    dbus_connection_flush(connection_);
    dbus_message_unref(message);
  }

 private:
  DBusConnection* connection_ = nullptr;
  bool owns_ = false;
};

// As the daemon lists it.
std::string Rule() { return std::string("type='signal',interface='") + kInterface + "',sender='" + kSender + "'"; }

// The unique names on the bus besides the daemon and the emitters given.
std::vector<std::string> UniqueNames() {
  const std::string out = BusCall({"org.freedesktop.DBus.ListNames"}).out;
  std::vector<std::string> names;
  // Unique names start with a colon, so a quote followed by a colon marks one and well-known names
  // are skipped. With the quote at 10 and the closing one at 15, the four characters from 11 are
  // taken, such as ":1.5".
  for (size_t at = out.find("\":"); at != std::string::npos; at = out.find("\":", at + 1)) {
    names.push_back(out.substr(at + 1, out.find('"', at + 1) - at - 1));
  }
  return names;
}

class PowerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ready());
    ASSERT_EQ(WQCA_CreateCryptoAccess(&ca_), S_OK);
    ASSERT_EQ(ca_->Initialize(), S_OK);
    // Initialize may return before the listener's rule is in place, so tests may emit only after
    // this.
    ASSERT_TRUE(Bus::WaitForRule(Rule()));
  }
  // Runs before the members are destroyed, so the object is shut down while its daemon is still
  // up.
  void TearDown() override {
    if (ca_ != nullptr) {
      ca_->Uninitialize();
      ca_->Release();
    }
  }
  CWQCA* Object() const { return dynamic_cast<CWQCA*>(ca_); }
  // Kind 2 makes a token key in the token series, which Thaw drops; the tests use kind 1 for keys
  // in the core series, which Hibernate releases.
  uint64_t Add(uint32_t kind, uint32_t listed) {
    auto* record = new WQCAKeyRecord();
    record->form = 0;
    record->kind = kind;
    record->origin = kind == 2 ? 3 : 1;
    record->listed = listed;
    uint64_t handle = 0;
    EXPECT_EQ(Object()->RegisterKeyRecord(record, kind == 2 ? WQCA_SERIES_TOKEN : WQCA_SERIES_CORE, &handle), S_OK);
    return handle;
  }
  bool Present(uint64_t handle) {
    WQCAKeyInfo info{};
    const bool present = ca_->GetKeyInfo(handle, &info) == S_OK;
    WQCA_ClearKeyInfo(&info);
    return present;
  }
  // Signals are handled on the listener's thread, so a release shows up some time after Emit and
  // has to be polled for.
  bool WaitGone(uint64_t handle) {
    for (uint32_t start = WQTIME_GetTickCount(); WQTIME_GetTickCount() - start < 20000; WQTHR_Sleep(10)) {
      if (!Present(handle)) {
        return true;
      }
    }
    return false;
  }

  catest::PolicyScope policies_;
  Bus bus_;
  IWQCA* ca_ = nullptr;
};

TEST_F(PowerEvents, HibernateFromTheOwnerReleasesThePowerGroup) {
  const uint64_t listed = Add(1, 1);
  const uint64_t unlisted = Add(1, 0);
  const uint64_t kept = Add(1, 1);
  // Clears bit 8 and leaves the other bits set, 0xFFFFFEFF. This takes the key out of the group
  // that Hibernate releases.
  ASSERT_EQ(ca_->SetKeyReleaseMask(kept, ~(1u << 8)), S_OK);
  Emitter owner(kSender);
  ASSERT_TRUE(owner.owns());
  owner.Emit("Hibernate");
  EXPECT_TRUE(WaitGone(listed));
  EXPECT_TRUE(WaitGone(unlisted));
  EXPECT_TRUE(Present(kept));
}

TEST_F(PowerEvents, SignalsOfOtherSendersOrInterfacesChangeNothing) {
  const uint64_t key = Add(1, 1);
  const uint64_t token = Add(2, 1);
  const uint64_t marker = Add(2, 1);
  Emitter owner(kSender);
  ASSERT_TRUE(owner.owns());
  Emitter stranger(nullptr);
  // Broadcast and addressed to every connection, the listener's among them.
  stranger.Emit("Hibernate");
  stranger.Emit("Thaw");
  for (const std::string& name : UniqueNames()) {
    stranger.Emit("Hibernate", name.c_str());
  }
  // Right sender, wrong interface: owning the name is not enough.
  owner.Emit("Hibernate", nullptr, "org.example.Elsewhere");
  // dbus-send has no bus name at all.
  vyrtest::RunProcess({"dbus-send", "--system", "--type=signal", "/org/example/Power", std::string(kInterface) + ".Hibernate"},
                      "", {"DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
  // The owner's Thaw comes last: once it has dropped the token keys, the
  // listener has read everything before it.
  owner.Emit("Thaw");
  EXPECT_TRUE(WaitGone(marker));
  EXPECT_FALSE(Present(token));
  // Any accepted Hibernate would have released this key. The owner's Thaw leaves it alone, so it
  // must still be there.
  EXPECT_TRUE(Present(key));
}

TEST_F(PowerEvents, UninitializeStopsTheListenerWhileEventsArrive) {
  for (int i = 0; i < 50; ++i) {
    Add(1, 1);
  }
  Emitter owner(kSender);
  ASSERT_TRUE(owner.owns());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      // Keeps emitting until after Release, so signals arrive during the whole shutdown and not
      // just before it.
      owner.Emit("Hibernate");
      WQTHR_Sleep(1);
    }
  });
  WQTHR_Sleep(50);
  const uint32_t start = WQTIME_GetTickCount();
  EXPECT_EQ(ca_->Uninitialize(), S_OK);
  // Uninitialize has to stop the listener in bounded time even though new events never cease.
  EXPECT_LT(WQTIME_GetTickCount() - start, 3000u);
  ca_->Release();
  // Tells TearDown that the object is already gone, so it is not released twice.
  ca_ = nullptr;
  stop.store(true);
  // The thread uses owner and stop by reference, so it must end before they go out of scope.
  sender.join();
}

TEST(PowerEventsWithoutBus, TheObjectStartsAndStops) {
  // With no socket there is nothing to connect to. Initialize must still succeed, and Uninitialize
  // must not wait long for a listener without a bus.
  unlink(SocketPath().c_str());
  catest::PolicyScope policies;
  IWQCA* ca = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&ca), S_OK);
  ASSERT_EQ(ca->Initialize(), S_OK);
  const uint32_t start = WQTIME_GetTickCount();
  EXPECT_EQ(ca->Uninitialize(), S_OK);
  EXPECT_LT(WQTIME_GetTickCount() - start, 2000u);
  ca->Release();
}

TEST(PowerEventsWithoutLibrary, TheObjectStartsAndStops) {
  WQPOWER_SetBusLibrary("libvyr-absent-bus.so.3");
  catest::PolicyScope policies;
  IWQCA* ca = nullptr;
  ASSERT_EQ(WQCA_CreateCryptoAccess(&ca), S_OK);
  EXPECT_EQ(ca->Initialize(), S_OK);
  EXPECT_EQ(ca->Uninitialize(), S_OK);
  ca->Release();
  // The library name outlives this object, so the default is put back for tests that run later.
  WQPOWER_SetBusLibrary(nullptr);
}

// The names are copied into buffers of the longest name's size.
TEST(PowerEventSource, OnlyBusAndInterfaceNamesAreKept) {
  // Two characters plus WQPOWER_MAX_NAME - 2 give exactly the longest name allowed; tooLong has
  // one more.
  const std::string longest = "a." + std::string(WQPOWER_MAX_NAME - 2, 'b');
  const std::string tooLong = longest + "b";
  struct Row {
    const char* busName;
    const char* interfaceName;
    HRESULT result;
  };
  // A unique name such as ":1.42" is valid as a bus name but not as an interface, and a hyphen is
  // not allowed in an interface name. An empty part, as in "a..b", is refused. Null is accepted
  // for either name.
  const Row rows[] = {
      {longest.c_str(), longest.c_str(), S_OK},
      {":1.42", nullptr, S_OK},
      {nullptr, nullptr, S_OK},
      {tooLong.c_str(), kInterface, E_INVALIDARG},
      {kSender, tooLong.c_str(), E_INVALIDARG},
      {"a..b", kInterface, E_INVALIDARG},
      {kSender, "a-b.c", E_INVALIDARG},
      {kSender, ":1.42", E_INVALIDARG},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WQCA_SetPowerEventSource(row.busName, row.interfaceName), row.result)
        << (row.busName != nullptr ? row.busName : "(null)");
  }
  // The setting is shared by the process and Environment makes it only once, so the names are
  // restored for power tests that may run after this one.
  ASSERT_EQ(WQCA_SetPowerEventSource(kSender, kInterface), S_OK);
}

}  // namespace
