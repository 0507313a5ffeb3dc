// The Pusher component against the loopback Pusher test server
// (tools/peers/pusher_server.js, started by tools/peers.sh start_pusher):
// the URL, connect with a good and a bad key, public, private and presence
// subscriptions signed with the secret and through the authorisation
// endpoint (plain and https, and a refusal), presence members, client
// events, the keep-alive on a manual clock, error events and data with
// quotes, backslashes and non-ASCII text in both directions.
#include "zel/services/zelPusher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/zelEndableClient.h"
#include "support/zelPeers.h"
#include "support/zelPusherPeer.h"
#include "support/zelWaitUntil.h"
#include "zel/api/zelHTTPAPI.h"

namespace zel {
namespace {

using nlohmann::json;
using test::PusherApp;
using test::WaitUntil;

constexpr int kWait = 15000;
const std::string kAwkward =
    "say \"hi\" \\ back\\\"slash\ttab {\"x\":1} caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";

// A channel name no other test uses at the same time.
std::string Unique(const std::string& aPrefix) {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  return aPrefix + std::to_string(random() % 1000000000);
}

// What a component raised, in order.
class TRecorder {
 public:
  void Add(std::string aLine) {
    std::lock_guard<std::mutex> g(FLock);
    FLines.push_back(std::move(aLine));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  // The first line starting with aPrefix, without the prefix; waits for it.
  std::string Wait(const std::string& aPrefix) const {
    std::string found;
    WaitUntil(
        [&] {
          for (const std::string& l : Lines())
            if (l.rfind(aPrefix, 0) == 0) {
              found = l.substr(aPrefix.size());
              return true;
            }
          return false;
        },
        kWait);
    return found;
  }
  int Count(const std::string& aPrefix) const {
    int n = 0;
    for (const std::string& l : Lines()) n += l.rfind(aPrefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

// A client with a Pusher component on the test server; events on the
// delivering thread.
class TSession {
 public:
  explicit TSession(const std::string& aKey = PusherApp().Key) {
    Client.SetNotifyEvents(neNoSync);
    Pusher.Pusher.Key = aKey;
    Pusher.Pusher.Secret = PusherApp().Secret;
    Pusher.Pusher.Host = "127.0.0.1:" + std::to_string(PusherApp().Port);
    Pusher.OnPusherConnect = [this](TzelWS_API_Pusher&, const std::string& aId, int aTimeout) {
      Seen.Add("connect:" + aId + ":" + std::to_string(aTimeout));
    };
    Pusher.OnPusherError = [this](TzelWS_API_Pusher&, int aCode, const std::string& aMessage) {
      Seen.Add("error:" + std::to_string(aCode) + ":" + aMessage);
    };
    Pusher.OnPusherSubscribe = [this](TzelWS_API_Pusher&, const std::string& aChannel,
                                      const std::string& aData) {
      Seen.Add("subscribed:" + aChannel + ":" + aData);
    };
    Pusher.OnPusherEvent = [this](TzelWS_API_Pusher&, const std::string& aEvent, const std::string& aData,
                                  const std::string& aChannel) {
      Seen.Add("event:" + aEvent + ":" + aChannel + ":" + aData);
    };
    Pusher.OnPusherSubscribeError = [this](TzelWS_API_Pusher&, const std::string& aChannel,
                                           const std::string& aMessage) {
      Seen.Add("suberror:" + aChannel + ":" + aMessage);
    };
    Pusher.OnMessage = [this](TzelWSConnection*, std::string_view aText) {
      Seen.Add("message:" + std::string(aText));
    };
    Pusher.OnDisconnect = [this](TzelWSConnection*, int aCode) {
      Seen.Add("disconnect:" + std::to_string(aCode));
    };
  }
  ~TSession() {
    Client.EndEvents();
    Pusher.SetClient(nullptr);
  }

  // Attaches and connects; the socket id of the established connection.
  std::string Start() {
    Pusher.SetClient(&Client);
    if (!Client.Connect(kWait)) return {};
    const std::string connect = Seen.Wait("connect:");
    return connect.substr(0, connect.find(':'));
  }

  std::string Subscribed(const std::string& aChannel) { return Seen.Wait("subscribed:" + aChannel + ":"); }

  TzelEndableClient Client;
  TzelWS_API_Pusher Pusher;
  TRecorder Seen;
};

TEST(PusherURL, EndpointKeyAndParameters) {
  TzelWS_API_Pusher pusher;
  pusher.Pusher.Key = "app key/1";
  EXPECT_EQ(
      pusher.GetURL(),
      "ws://ws-mt1.pusher.com/app/app%20key%2F1?client=zelWebSockets&version=4.4.8&protocol=7&flash=false");
  pusher.Pusher.Key = "k";
  pusher.Pusher.Cluster = "eu";
  pusher.Pusher.TLS = true;
  pusher.Pusher.Name = "my&app";
  EXPECT_EQ(pusher.GetURL(),
            "wss://ws-eu.pusher.com/app/k?client=my%26app&version=4.4.8&protocol=7&flash=false");
  pusher.Pusher.Host = "[::1]:6001";
  EXPECT_EQ(pusher.GetURL().rfind("wss://[::1]:6001/app/k?", 0), 0u);

  // Attaching gives the client the endpoint.
  TzelWebSocketClient client;
  pusher.Pusher.Host = "127.0.0.1:6001";
  pusher.SetClient(&client);
  EXPECT_EQ(client.Host, "127.0.0.1");
  EXPECT_EQ(client.Port, 6001);
  EXPECT_TRUE(client.TLS);
  EXPECT_EQ(client.Options.Parameters(), "/app/k?client=my%26app&version=4.4.8&protocol=7&flash=false");
  pusher.SetClient(nullptr);

  // Nothing outside a host name reaches the authority of the URL.
  for (const char* host : {"evil.example/x", "user@evil.example", "a b", "h?x", "h#x"}) {
    SCOPED_TRACE(host);
    pusher.Pusher.Host = host;
    EXPECT_THROW(pusher.GetURL(), EzelException);
  }
  pusher.Pusher.Host.clear();
  for (const char* cluster : {"eu.evil.example/", "eu@x", "e u"}) {
    SCOPED_TRACE(cluster);
    pusher.Pusher.Cluster = cluster;
    EXPECT_THROW(pusher.GetURL(), EzelException);
  }
}

TEST(Pusher, ConnectsSubscribesPublicAndReceivesServerEventsWithAwkwardData) {
  TSession s;
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(s.Seen.Wait("connect:"), id + ":120");
  EXPECT_EQ(s.Pusher.Socket_id(), id);

  const std::string channel = Unique("room-");
  s.Pusher.Subscribe(channel);
  EXPECT_EQ(s.Subscribed(channel), "{}");

  for (const std::string& data : {kAwkward, std::string("{\"text\":\"") + "a\\\"b" + "\"}"}) {
    SCOPED_TRACE(data);
    const int before = s.Seen.Count("event:news:");
    EXPECT_EQ(
        test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "news"}, {"data", data}})["sent"],
        1);
    ASSERT_TRUE(WaitUntil([&] { return s.Seen.Count("event:news:") == before + 1; }, kWait));
    EXPECT_EQ(s.Seen.Lines().back(), "event:news:" + channel + ":" + data);
  }

  // After unsubscribing, the server has no subscriber left.
  s.Pusher.UnSubscribe(channel);
  ASSERT_TRUE(WaitUntil([&] { return test::PusherServerConnection(id)["channels"].empty(); }, kWait));
  EXPECT_EQ(
      test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "news"}, {"data", "x"}})["sent"],
      0);
}

TEST(Pusher, OverTLSVerifiedWithTheTestCA) {
  TSession s;
  s.Pusher.Pusher.TLS = true;
  s.Client.TLSOptions.RootCertFile = zelPeerEnv("TLS_CA");
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(s.Client.TLS);
  const std::string channel = Unique("tls-");
  s.Pusher.Subscribe(channel);
  s.Subscribed(channel);
  test::PusherServerPost("/trigger", {{"channel", channel}, {"event", "news"}, {"data", kAwkward}});
  EXPECT_EQ(s.Seen.Wait("event:news:"), channel + ":" + kAwkward);
}

TEST(Pusher, UnknownKeyIsAnErrorEventAndEndsTheSession) {
  TSession s("no-such-key");
  s.Pusher.SetClient(&s.Client);
  // The session may well end before Connect would see it up.
  s.Client.SetActive(true);
  EXPECT_EQ(s.Seen.Wait("error:"), "4001:Could not find app by key no-such-key");
  EXPECT_EQ(s.Seen.Wait("disconnect:"), "4001");
  EXPECT_EQ(s.Seen.Count("connect:"), 0);
}

TEST(Pusher, PrivateAndPresenceSignedWithTheSecret) {
  TSession s;
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());
  const std::string room = Unique("room-");
  s.Pusher.Subscribe(room, pscPrivateChannel);
  EXPECT_EQ(s.Subscribed("private-" + room), "{}");

  // Presence data with quotes, a backslash and non-ASCII text: signed and
  // sent as the same text.
  const json member = {{"user_id", "u-1"}, {"user_info", {{"name", kAwkward}}}};
  s.Pusher.Subscribe(room, pscPresenceChannel, member.dump());
  const json presence = json::parse(s.Subscribed("presence-" + room))["presence"];
  EXPECT_EQ(presence["ids"], json::array({"u-1"}));
  EXPECT_EQ(presence["hash"]["u-1"]["name"], kAwkward);
  EXPECT_EQ(presence["count"], 1);
  EXPECT_EQ(test::PusherServerConnection(id)["channels"],
            json::array({"private-" + room, "presence-" + room}));

  // A wrong secret is refused by the server.
  s.Pusher.Pusher.Secret = "not-the-secret";
  s.Pusher.Subscribe(Unique("other-"), pscPrivateChannel);
  EXPECT_EQ(s.Seen.Wait("error:").rfind("4009:Invalid signature", 0), 0u);
}

TEST(Pusher, SignedByTheAuthEndpointPlainAndHttpsAndRefused) {
  TSession s;
  s.Pusher.Pusher.Secret.clear();
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());

  s.Pusher.Pusher.AuthEndpoint = PusherApp().Base() + "/auth";
  const std::string room = Unique("room-");
  s.Pusher.Subscribe(room, pscPrivateChannel);
  EXPECT_EQ(s.Subscribed("private-" + room), "{}");
  // The endpoint decides the member: its channel_data replaces the caller's.
  s.Pusher.Subscribe(room, pscPresenceChannel, R"({"user_id":"ignored"})");
  const json presence = json::parse(s.Subscribed("presence-" + room))["presence"];
  EXPECT_EQ(presence["ids"], json::array({"user-" + id}));

  // https with the test CA; without it the server's certificate is refused.
  s.Pusher.Pusher.AuthEndpoint = "https://127.0.0.1:" + std::to_string(PusherApp().Port) + "/auth";
  s.Pusher.AuthHTTP().RootCertFile = zelPeerEnv("TLS_CA");
  const std::string secure = Unique("secure-");
  s.Pusher.Subscribe(secure, pscPrivateChannel);
  EXPECT_EQ(s.Subscribed("private-" + secure), "{}");
  s.Pusher.AuthHTTP().RootCertFile.clear();
  const std::string untrusted = Unique("untrusted-");
  s.Pusher.Subscribe(untrusted, pscPrivateChannel);
  EXPECT_FALSE(s.Seen.Wait("suberror:private-" + untrusted + ":").empty());

  // A refusal: nothing is sent, the error names the status.
  s.Pusher.Pusher.AuthEndpoint = PusherApp().Base() + "/auth";
  const std::string forbidden = Unique("forbidden-");
  s.Pusher.Subscribe(forbidden, pscPrivateChannel);
  EXPECT_NE(s.Seen.Wait("suberror:private-" + forbidden + ":").find("403"), std::string::npos);
  EXPECT_EQ(test::PusherServerConnection(id)["channels"].size(), 3u);
}

TEST(Pusher, PresenceMembersAndClientEventsBetweenTwoConnections) {
  TSession a, b;
  const std::string idA = a.Start(), idB = b.Start();
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  const std::string room = Unique("room-"), channel = "presence-" + room;
  a.Pusher.Subscribe(room, pscPresenceChannel, R"({"user_id":"alice"})");
  a.Subscribed(channel);
  b.Pusher.Subscribe(room, pscPresenceChannel, R"({"user_id":"bob","user_info":{"n":"B\u00f6b"}})");
  EXPECT_EQ(json::parse(b.Subscribed(channel))["presence"]["count"], 2);
  EXPECT_EQ(json::parse(a.Seen.Wait("event:pusher_internal:member_added:" + channel + ":")),
            (json{{"user_id", "bob"},
                  {"user_info",
                   {{"n",
                     "B\xC3\xB6"
                     "b"}}}}));

  // A client event: relayed to a as sent, not echoed to b, seen by the
  // server as the same text.
  b.Pusher.Publish("greet", room, kAwkward, pscPresenceChannel);
  EXPECT_EQ(a.Seen.Wait("event:client-greet:" + channel + ":"), kAwkward);
  const json sent = test::PusherServerConnection(idB)["client_events"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"], kAwkward);

  b.Pusher.UnSubscribe(room, pscPresenceChannel);
  EXPECT_EQ(json::parse(a.Seen.Wait("event:pusher_internal:member_removed:" + channel + ":")),
            (json{{"user_id", "bob"}}));

  // Client events only go to subscribed private and presence channels.
  b.Pusher.Publish("greet", room, "x", pscPublicChannel);
  EXPECT_EQ(b.Seen.Wait("error:"),
            "0:Client event rejected - only supported on private and presence channels");
  b.Client.EndEvents();
  EXPECT_EQ(b.Seen.Count("event:client-greet"), 0);
}

TEST(Pusher, KeepAliveFollowsTheActivityTimeoutOnTheClientsClock) {
  TzelManualClock clock;
  TSession s;
  s.Client.Clock = &clock;
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(s.Seen.Wait("connect:"), id + ":120");
  auto pings = [&] { return test::PusherServerConnection(id)["pings"].get<int>(); };
  auto pongs = [&] { return test::PusherServerConnection(id)["pongs"].get<int>(); };

  // Not yet due: the server's own ping is answered, no ping of ours is sent.
  clock.Advance(std::chrono::seconds(119));
  test::PusherServerPost("/ping", {{"socket_id", id}});
  ASSERT_TRUE(WaitUntil([&] { return pongs() == 1; }, kWait));
  EXPECT_EQ(pings(), 0);
  // Due every 120 seconds.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return pings() == 1; }, kWait));
  clock.Advance(std::chrono::seconds(120));
  ASSERT_TRUE(WaitUntil([&] { return pings() == 2; }, kWait));
  // The heartbeat's ticks leave the keep-alive to that timer.
  EXPECT_TRUE(s.Client.APIKeepAlive());
}

TEST(Pusher, ErrorEventsMessagesWithoutEventAndAReconnectCode) {
  TSession s;
  s.Client.WatchDog.Enabled = true;
  s.Client.WatchDog.Interval = 1;
  const std::string id = s.Start();
  ASSERT_FALSE(id.empty());
  const json error = {{"event", "pusher:error"},
                      {"data", {{"code", 4301}, {"message", "slow \"down\" \\ \xC3\xA9"}}}};
  test::PusherServerPost("/send", {{"socket_id", id}, {"text", error.dump()}});
  EXPECT_EQ(s.Seen.Wait("error:"), "4301:slow \"down\" \\ \xC3\xA9");
  test::PusherServerPost("/send", {{"socket_id", id}, {"text", R"({"hello":"world"})"}});
  EXPECT_EQ(s.Seen.Wait("message:"), R"({"hello":"world"})");

  // 4200: the server asks for a reconnect; the watchdog makes it.
  test::PusherServerPost("/close", {{"socket_id", id}, {"code", 4200}, {"reason", "reconnect"}});
  EXPECT_EQ(s.Seen.Wait("disconnect:"), "4200");
  ASSERT_TRUE(WaitUntil([&] { return s.Seen.Count("connect:") == 2; }, kWait));
  const std::string second = s.Pusher.Socket_id();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, id);
}

}  // namespace
}  // namespace zel
