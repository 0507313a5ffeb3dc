// The Pusher test server is faithful: the official client (npm pusher-js,
// tools/peers/pusher_check.js) connects to it, subscribes to the three kinds
// of channel through its /auth endpoint, sees presence members, receives a
// server event and a client event, answers its ping, and gets the refusal
// and the unknown-key error the service gives.
#include <gtest/gtest.h>

#include <string>

#include "support/zelPeers.h"
#include "support/zelPusherPeer.h"
#include "tools/zelwsRun.h"

namespace zel {
namespace {

TEST(PusherServerPeer, OfficialClientPassesEveryStep) {
  const std::string port = std::to_string(zelPeerPort("PUSHER_PORT"));
  const test::TRunResult r =
      test::RunProcess({"/usr/bin/env", "PUSHER_KEY=" + test::PusherApp().Key,
                        "NODE_PATH=" + zelPeersDir() + "/node/node_modules", "node",
                        std::string(ZEL_SOURCE_DIR) + "/tools/peers/pusher_check.js", "--port", port},
                       "", 60000);
  ASSERT_FALSE(r.TimedOut) << r.Out << r.Err;
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "ok connect\nok ping answered\nok public subscribe\nok server event\nok private subscribe\n"
            "ok presence subscribe\nok presence members\nok client event\nok refused auth\nok unknown key\n"
            "all ok\n");
}

}  // namespace
}  // namespace zel
