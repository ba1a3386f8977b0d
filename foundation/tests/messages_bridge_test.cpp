// With a bridge library present (its three functions defined here), posts
// to a thread that dispatches through it go to the bridge instead of the
// thread's queue.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/wqmsg.h"

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_signalled{0};
std::atomic<int> g_destroyed{0};
std::atomic<uint32_t> g_lastMessage{0};
std::atomic<int> g_dispatchAnswer{1};

class Bridge : public WQMsgToQt {
 public:
  ~Bridge() override { ++g_destroyed; }
};

int64_t Proc(uint64_t, uint32_t, uint64_t, uint64_t) { return 0; }

}  // namespace

extern "C" {
WQMsgToQt* WQQT_CreateWQMsgToQt() {
  ++g_created;
  return new Bridge();
}
int WQMsgToQt_QtDispatch(WQMsgToQt*) { return g_dispatchAnswer; }
void WQMsgToQt_OnSignalWQMsg(WQMsgToQt*, uint64_t, uint32_t message, uint64_t, uint64_t) {
  ++g_signalled;
  g_lastMessage = message;
}
}

namespace {

TEST(QtBridge, ModeZeroFollowsTheBridgeAndModeTwoUsesTheQueue) {
  g_created = 0;
  g_signalled = 0;
  g_destroyed = 0;
  g_dispatchAnswer = 1;
  std::thread([] {
    uint64_t window = 0;
    ASSERT_EQ(WQWND_CreateWindow(&Proc, &window), S_OK);
    EXPECT_EQ(g_created, 1);
    ASSERT_EQ(WQMSG_PostMessage(window, 0x1001, 0, 0), S_OK);
    EXPECT_EQ(g_signalled, 1);
    EXPECT_EQ(g_lastMessage, 0x1001u);
    WQMsg m{};
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 0);

    g_dispatchAnswer = 0;  // the bridge's thread does not dispatch through Qt
    ASSERT_EQ(WQMSG_PostMessage(window, 0x1002, 0, 0), S_OK);
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 1);
    EXPECT_EQ(m.message, 0x1002u);

    g_dispatchAnswer = 1;
    ASSERT_EQ(WQMSG_SetDispatchMode(0), S_OK);  // mode 2: never Qt
    ASSERT_EQ(WQMSG_PostMessage(window, 0x1003, 0, 0), S_OK);
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 1);
    ASSERT_EQ(WQMSG_SetDispatchMode(1), S_OK);  // mode 1: always Qt
    g_dispatchAnswer = 0;
    ASSERT_EQ(WQMSG_PostMessage(window, 0x1004, 0, 0), S_OK);
    EXPECT_EQ(g_lastMessage, 0x1004u);
    EXPECT_EQ(g_signalled, 2);

    // The bridge goes with the thread's last window.
    EXPECT_EQ(WQWND_DestroyTechWindow(window), S_OK);
    EXPECT_EQ(g_destroyed, 1);
  }).join();
}

}  // namespace
