// The desktop window, offscreen: start-up state, the panel's set-up from the
// Kraken components, Start and Stop, conversion failures, every kind of
// Kraken button against the local Kraken test servers, and a GUI thread that
// never waits for a request the server holds up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/zelPeers.h"
#include "zel/api/zelHTTPAPI.h"
#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zelWindow.h"

namespace zel::demo {
namespace {

constexpr const char* kSecret =
    "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
// The Futures key the WebSocket test server knows (with kSecret).
constexpr const char* kFuturesKey = "zelTestKey";
constexpr int kWaitMs = 15000;

// Runs the event loop until aDone() or the deadline.
bool WaitUntil(const std::function<bool()>& aDone, int aTimeoutMs = kWaitMs) {
  QDeadlineTimer deadline(aTimeoutMs);
  while (!aDone()) {
    if (deadline.hasExpired()) return aDone();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

QPushButton* Button(QWidget* aWindow, const char* aPage, const QString& aCaption, int aIndex = 0) {
  auto* page = aWindow->findChild<QWidget*>(aPage);
  if (page == nullptr) return nullptr;
  int seen = 0;
  for (auto* b : page->findChildren<QPushButton*>())
    if (b->text() == aCaption && seen++ == aIndex) return b;
  return nullptr;
}

// Plain HTTPS calls to the test server's control paths.
class TControl : public TzelHTTPAPI_client {
 public:
  std::string CA = zelPeerEnv("TLS_CA");

 protected:
  void DoConfigureHTTP(TzelIdHTTP& aHTTP) override { aHTTP.TLSOptions().RootCertFile = CA; }
};

QString LogText(TfrmWebSocketClient& aWindow) { return aWindow.LogLines().join('\n'); }

// The log's last lines, shortened, for failure messages.
std::string LogTail(TfrmWebSocketClient& aWindow) {
  std::string out;
  const QStringList lines = aWindow.LogLines();
  for (qsizetype i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
    out += lines[i].left(200).toStdString() + "\n";
  return out;
}

// Waits for a log line starting with aPrefix; fails with the log.
bool WaitLine(TfrmWebSocketClient& aWindow, const QString& aPrefix) {
  const bool ok = WaitUntil([&] {
    for (const QString& l : aWindow.LogLines())
      if (l.startsWith(aPrefix)) return true;
    return false;
  });
  if (!ok) ADD_FAILURE() << "no log line \"" << aPrefix.toStdString() << "\"; log:\n" << LogTail(aWindow);
  return ok;
}

TEST(Window, StartsWithItsTitleTheKrakenPageAndTheSpotPublicEndpoint) {
  TfrmWebSocketClient w(TzelKrakenEndpoints{});
  w.show();
  EXPECT_EQ(w.windowTitle(), "WebSocket Client");
  EXPECT_EQ(w.size(), QSize(1046, 802));
  EXPECT_EQ(w.PageControl1->count(), 1);
  EXPECT_EQ(w.PageControl1->currentWidget(), w.tabKRAKEN);
  EXPECT_FALSE(w.PageControl1->tabBar()->isVisible());
  EXPECT_EQ(w.PageControlKraken->currentWidget(), w.tabKrakenStocks);
  EXPECT_EQ(w.txtHost->text(), "ws.kraken.com");
  EXPECT_EQ(w.txtPort->text(), "443");
  EXPECT_EQ(w.txtParameters->text(), "/");
  EXPECT_TRUE(w.chkTLS->isChecked());
  EXPECT_TRUE(w.chkOverWebSocket->isChecked());
  EXPECT_FALSE(w.chkCompressed->isChecked());
  EXPECT_TRUE(w.pnlClientOptions->isEnabled());
  EXPECT_EQ(w.txtKrakenPair->text(), "XBT/USD");
  EXPECT_EQ(w.txtKrakenRESTPair->text(), "XBTUSD");
  EXPECT_EQ(w.KRAKEN.Client(), &w.WSClient);
  EXPECT_EQ(w.KRAKEN_FUTURES.Client(), nullptr);
  EXPECT_EQ(w.txtKrakenApiSecret->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.txtProxyPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(w.WSClient.TLSOptions.VerifyCertificate);
}

TEST(Window, TheSubPagesAttachTheirComponentAndRefreshThePanel) {
  TfrmWebSocketClient w(TzelKrakenEndpoints{});
  w.PageControlKraken->setCurrentWidget(w.tabKrakenFutures);
  EXPECT_EQ(w.KRAKEN_FUTURES.Client(), &w.WSClient);
  EXPECT_EQ(w.KRAKEN.Client(), nullptr);
  EXPECT_EQ(w.txtKrakenPair->text(), "PI_XBTUSD");
  EXPECT_EQ(w.txtKrakenRESTPair->text(), "PI_XBTUSD");
  EXPECT_EQ(w.txtHost->text(), "futures.kraken.com");
  EXPECT_EQ(w.txtPort->text(), "443");
  EXPECT_EQ(w.txtParameters->text(), "/ws/v1");
  EXPECT_TRUE(w.chkTLS->isChecked());

  w.chkKrakenFuturesDemo->click();
  EXPECT_TRUE(w.KRAKEN_FUTURES.Kraken().Demo);
  EXPECT_EQ(w.txtHost->text(), "demo-futures.kraken.com");
  w.chkKrakenFuturesDemo->click();
  EXPECT_EQ(w.txtHost->text(), "futures.kraken.com");

  w.PageControlKraken->setCurrentWidget(w.tabKrakenStocks);
  EXPECT_EQ(w.KRAKEN.Client(), &w.WSClient);
  EXPECT_EQ(w.txtKrakenPair->text(), "XBT/USD");
  EXPECT_EQ(w.txtHost->text(), "ws.kraken.com");
  EXPECT_EQ(w.txtParameters->text(), "/");

  // The key edit reaches both components on every change; so does the
  // secret, and a key makes Start use the authenticated host.
  w.txtKrakenApiKey->setText("k1");
  w.txtKrakenApiSecret->setText("s1");
  EXPECT_EQ(w.KRAKEN.Kraken().ApiKey, "k1");
  EXPECT_EQ(w.KRAKEN_FUTURES.Kraken().ApiKey, "k1");
  EXPECT_EQ(w.KRAKEN.Kraken().ApiSecret, "s1");
  EXPECT_EQ(w.KRAKEN_FUTURES.Kraken().ApiSecret, "s1");
  w.PrepareKrakenHost();
  EXPECT_EQ(w.WSClient.Host, "ws-auth.kraken.com");
  w.txtKrakenApiKey->clear();
  EXPECT_EQ(w.KRAKEN.Kraken().ApiKey, "");
  w.KRAKEN.Kraken().Beta = true;
  w.PrepareKrakenHost();
  EXPECT_EQ(w.WSClient.Host, "beta-ws.kraken.com");
}

TEST(Window, ANumberFieldThatIsNotANumberStopsStartWithTheConversionMessage) {
  struct TCase {
    const char* Port;
    const char* ProxyPort;
    const char* Message;
  };
  for (const TCase& c : {TCase{"8x0", "", "'8x0' is not a valid integer value"},
                         TCase{"", "", "'' is not a valid integer value"},
                         TCase{"99999999999", "", "'99999999999' is not a valid integer value"},
                         TCase{"443", "80 80", "'80 80' is not a valid integer value"}}) {
    SCOPED_TRACE(c.Port);
    TfrmWebSocketClient w(TzelKrakenEndpoints{});
    w.show();
    w.txtPort->setText(c.Port);
    w.txtProxyPort->setText(c.ProxyPort);
    w.btnStart->click();
    EXPECT_EQ(w.LastError().toStdString(), c.Message);
    auto* box = w.findChild<QMessageBox*>("errorBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), c.Message);
    EXPECT_FALSE(w.WSClient.Active());
    EXPECT_TRUE(w.pnlClientOptions->isEnabled());
    box->close();
  }
  EXPECT_EQ(StrToIntStrict(" -12"), -12);
  EXPECT_EQ(StrToFloatDot("10,000.00"), 10000.0);
  EXPECT_THROW(StrToFloatDot("1.2.3"), EzelConvertError);
}

TEST(Window, TheLogGathersLinesPerEventLoopTurnAndKeepsTheNewestOnes) {
  TfrmWebSocketClient w(TzelKrakenEndpoints{});
  constexpr int kExtra = 5;
  for (int i = 0; i < TfrmWebSocketClient::kMaxLogLines + kExtra; ++i) w.AppendLog(QString::number(i));
  EXPECT_TRUE(w.memoLog->document()->isEmpty());  // appended on the next turn
  ASSERT_TRUE(WaitUntil([&] { return !w.memoLog->document()->isEmpty(); }));
  const QStringList lines = w.LogLines();
  ASSERT_EQ(lines.size(), TfrmWebSocketClient::kMaxLogLines);
  EXPECT_EQ(lines.front(), QString::number(kExtra));
  EXPECT_EQ(lines.back(), QString::number(TfrmWebSocketClient::kMaxLogLines + kExtra - 1));
  w.AppendLog("one more");
  EXPECT_EQ(w.LogLines().size(), TfrmWebSocketClient::kMaxLogLines);
  EXPECT_EQ(w.LogLines().back(), "one more");
}

class WindowKraken : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ws = "wss://127.0.0.1:" + std::to_string(zelPeerPort("KRAKEN_WS_PORT"));
    FRest = "https://127.0.0.1:" + std::to_string(zelPeerPort("KRAKEN_PORT"));
    FEndpoints.WsURL = ws + "/";
    FEndpoints.WsAuthURL = ws + "/auth";
    FEndpoints.FuturesWsURL = ws + "/ws/v1";
    FEndpoints.RestURL = FRest;
    FEndpoints.FuturesRestURL = FRest;
    FEndpoints.CAFile = FControl.CA;
  }

  // A new API key of the REST server, with kSecret.
  std::string RegisterKey() {
    TzelJSON key;
    key.Read(FControl.Post(FRest + "/zeltest/keys", "secret=" + EncodeURL(kSecret)));
    return key.GetNode("key")->GetValueText();
  }

  void ExpectNoSecretInLog(TfrmWebSocketClient& aWindow) { EXPECT_FALSE(LogText(aWindow).contains(kSecret)); }

  TControl FControl;
  std::string FRest;
  TzelKrakenEndpoints FEndpoints;
};

TEST_F(WindowKraken, SpotStartSubscribeRESTAndStop) {
  TfrmWebSocketClient w(FEndpoints);
  w.show();
  // Events reach the handlers on the GUI thread.
  std::atomic<int> offGui{0};
  auto subscribed = w.KRAKEN.OnKrakenSubscribed;
  w.KRAKEN.OnKrakenSubscribed = [&, subscribed](TzelWS_API_Kraken& s, std::int32_t a, const std::string& b,
                                                const std::string& c, const std::string& d, std::int32_t e) {
    if (QThread::currentThread() != w.thread()) ++offGui;
    subscribed(s, a, b, c, d, e);
  };
  EXPECT_EQ(w.txtHost->text(), "127.0.0.1");
  w.btnStartClick();
  ASSERT_TRUE(WaitLine(w, "#connected"));
  EXPECT_FALSE(w.pnlClientOptions->isEnabled());
  EXPECT_TRUE(WaitLine(w, "#connected to KRAKEN server"));

  Button(&w, "tabKrakenWSPublic", "Subscribe Ticker")->click();
  EXPECT_TRUE(WaitLine(w, "#subscribed: ticker XBT/USD ticker"));
  w.cboKrakenInterval->setCurrentIndex(2);  // "15 Min"
  Button(&w, "tabKrakenWSPublic", "Subscribe OHLC")->click();
  EXPECT_TRUE(WaitLine(w, "#subscribed: ohlc XBT/USD ohlc-15"));
  Button(&w, "tabKrakenWSPublic", "UnSubscribe Ticker")->click();
  EXPECT_TRUE(WaitLine(w, "#unsubscribed: ticker XBT/USD"));
  EXPECT_EQ(offGui.load(), 0);

  Button(&w, "tabKrakenRESTPublic", "Get Ticker")->click();
  EXPECT_TRUE(WaitLine(w, R"({"error": [], "result": {"XXBTZUSD")"));

  w.btnStopClick();
  EXPECT_TRUE(WaitLine(w, "#disconnected"));
  EXPECT_TRUE(WaitUntil([&] { return !w.WSClient.Active(); }));
  EXPECT_TRUE(w.pnlClientOptions->isEnabled());
}

TEST_F(WindowKraken, SpotPrivateFeedAndSignedRESTNeverLogTheSecret) {
  const std::string key = RegisterKey();
  ASSERT_FALSE(key.empty());
  TfrmWebSocketClient w(FEndpoints);
  w.txtKrakenApiKey->setText(QString::fromStdString(key));
  w.txtKrakenApiSecret->setText(kSecret);
  w.btnStartClick();
  ASSERT_TRUE(WaitLine(w, "#connected"));
  Button(&w, "tabKrakenWSPrivate", "Subscribe OwnTrades")->click();
  EXPECT_TRUE(WaitLine(w, "#subscribed: ownTrades"));
  Button(&w, "tabKrakenRESTPrivate", "Get AccountBalance")->click();
  EXPECT_TRUE(WaitLine(w, R"({"error": [], "result": {"ZUSD")"));
  w.btnStopClick();
  EXPECT_TRUE(WaitLine(w, "#disconnected"));
  ExpectNoSecretInLog(w);
}

TEST_F(WindowKraken, FuturesChallengeSignedFeedAndMarketOrder) {
  TfrmWebSocketClient w(FEndpoints);
  w.txtKrakenApiKey->setText(kFuturesKey);
  w.txtKrakenApiSecret->setText(kSecret);
  w.PageControlKraken->setCurrentWidget(w.tabKrakenFutures);
  EXPECT_EQ(w.txtParameters->text(), "/ws/v1");
  w.btnStartClick();
  ASSERT_TRUE(WaitLine(w, "#connected Kraken Futures"));
  Button(&w, "tabKrakenFuturesWSPublic", "Subscribe Ticker")->click();
  EXPECT_TRUE(WaitLine(w, "#subscribed: ticker PI_XBTUSD"));
  Button(&w, "tabKrakenFuturesWSPrivate", "Subscribe Fills")->click();
  EXPECT_TRUE(WaitLine(w, "#subscribed: fills"));

  // The order goes through REST, signed with a key the REST server knows.
  const std::string key = RegisterKey();
  w.txtKrakenApiKey->setText(QString::fromStdString(key));
  w.cboKrakenFuturesMarketOrderSide->setCurrentIndex(1);
  Button(&w, "tabKrakenFuturesRESTPrivate", "Market Order")->click();
  EXPECT_TRUE(WaitLine(w, R"({"result": "success")"));
  EXPECT_TRUE(LogText(w).contains("sendStatus")) << LogTail(w);
  // The limit price reads "," as the thousands separator.
  w.txtKrakenFuturesLimitOrderPrice->setText("10,000.50");
  Button(&w, "tabKrakenFuturesRESTPrivate", "Limit Order")->click();
  EXPECT_TRUE(WaitUntil([&] { return w.LogLines().filter("sendStatus").size() >= 2; })) << LogTail(w);
  const std::string sent = FControl.Get(FRest + "/zeltest/requests?key=" + EncodeURL(key));
  EXPECT_NE(sent.find("orderType=mkt"), std::string::npos) << sent;
  EXPECT_NE(sent.find("side=sell"), std::string::npos) << sent;
  EXPECT_NE(sent.find("limitPrice=10000.5"), std::string::npos) << sent;

  // A size that is not a number: the conversion message, nothing queued.
  w.txtKrakenFuturesMarketOrderSize->clear();
  Button(&w, "tabKrakenFuturesRESTPrivate", "Market Order")->click();
  EXPECT_EQ(w.LastError(), "'' is not a valid integer value");

  w.btnStopClick();
  EXPECT_TRUE(WaitLine(w, "#disconnected"));
  ExpectNoSecretInLog(w);
}

// Holds the Kraken REST server's requests signed with one key until
// released (at the latest when the object goes).
class THeldKey {
 public:
  THeldKey(std::string aRest, std::string aKey) : FRest(std::move(aRest)), FKey(std::move(aKey)) {
    FControl.Post(FRest + "/zeltest/hold", "key=" + EncodeURL(FKey));
  }
  ~THeldKey() { Release(); }
  THeldKey(const THeldKey&) = delete;
  THeldKey& operator=(const THeldKey&) = delete;
  void Release() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FReleased) return;
    FReleased = true;
    FControl.Post(FRest + "/zeltest/release", "key=" + EncodeURL(FKey));
  }
  /// The key's requests the server is holding now.
  int Waiting() {
    std::lock_guard<std::mutex> guard(FLock);
    TzelJSON reply;
    reply.Read(FControl.Get(FRest + "/zeltest/held?key=" + EncodeURL(FKey)));
    return std::stoi(reply.GetNode("held")->GetValueText());
  }

 private:
  std::mutex FLock;
  TControl FControl;
  std::string FRest, FKey;
  bool FReleased = false;
};

// Releases aHeld when Finish() has not come within kWaitMs: a GUI thread
// that waits for the held request then gets going again, and the test
// fails on what it sees instead of hanging.
class TWatchdog {
 public:
  explicit TWatchdog(THeldKey& aHeld)
      : FThread([this, &aHeld] {
          std::unique_lock<std::mutex> lock(FLock);
          if (FWake.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return FFinished; })) return;
          Fired = true;
          lock.unlock();
          aHeld.Release();
        }) {}
  ~TWatchdog() { Finish(); }
  void Finish() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FFinished = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  std::atomic<bool> Fired{false};

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FFinished = false;
  std::thread FThread;
};

TEST_F(WindowKraken, TheGUIThreadNeverWaitsForATokenFetchTheServerHoldsUp) {
  const std::string key = RegisterKey();
  ASSERT_FALSE(key.empty());
  TfrmWebSocketClient w(FEndpoints);
  w.show();
  w.txtKrakenApiKey->setText(QString::fromStdString(key));
  w.txtKrakenApiSecret->setText(kSecret);
  w.btnStartClick();
  ASSERT_TRUE(WaitLine(w, "#connected"));

  // A private subscription fetches its token over REST; the server holds
  // that request until the test releases it.
  THeldKey held(FRest, key);
  const std::string typedKey = "typed" + key;  // unknown to the server
  Button(&w, "tabKrakenWSPrivate", "Subscribe OwnTrades")->click();
  ASSERT_TRUE(WaitUntil([&] { return held.Waiting() == 1; }));

  // Meanwhile the GUI thread edits the key and the secret, switches the
  // sub-page and the demo flag (attach, detach, settings), and its event
  // loop keeps turning.
  {
    TWatchdog watchdog(held);
    w.txtKrakenApiKey->setText(QString::fromStdString(typedKey));
    w.txtKrakenApiSecret->setText("c2VjcmV0");
    w.PageControlKraken->setCurrentWidget(w.tabKrakenFutures);
    EXPECT_EQ(w.KRAKEN_FUTURES.Client(), &w.WSClient);
    w.chkKrakenFuturesDemo->click();
    EXPECT_TRUE(w.KRAKEN_FUTURES.Kraken().Demo);
    w.chkKrakenFuturesDemo->click();
    w.PageControlKraken->setCurrentWidget(w.tabKrakenStocks);
    EXPECT_EQ(w.KRAKEN.Client(), &w.WSClient);
    EXPECT_EQ(w.KRAKEN.Kraken().ApiKey, typedKey);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    // All of it happened while the token request was still held.
    EXPECT_EQ(held.Waiting(), 1);
    EXPECT_EQ(w.RequestsPending(), 1);
    watchdog.Finish();
    EXPECT_FALSE(watchdog.Fired.load());
  }

  // Released, the request in flight completes with the settings it had
  // (the token of the registered key) ...
  held.Release();
  EXPECT_TRUE(WaitLine(w, "#subscribed: ownTrades"));
  // ... and the next one is signed with the key typed meanwhile.
  Button(&w, "tabKrakenRESTPrivate", "Get AccountBalance")->click();
  EXPECT_TRUE(WaitUntil([&] {
    return FControl.Get(FRest + "/zeltest/requests?key=" + EncodeURL(typedKey)).find("/0/private/Balance") !=
           std::string::npos;
  }));
  w.btnStopClick();
  EXPECT_TRUE(WaitLine(w, "#disconnected"));
  ExpectNoSecretInLog(w);
}

// A server that accepts one connection and answers nothing until released.
class TSilentServer {
 public:
  TSilentServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 4);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    FThread = std::thread([this] {
      const int fd = ::accept(FListen, nullptr, nullptr);
      FConn = fd;
      Accepted = true;
    });
  }
  ~TSilentServer() {
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    FThread.join();
    Release();
  }
  void Release() {
    const int fd = FConn.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  int Port = 0;
  std::atomic<bool> Accepted{false};

 private:
  int FListen = -1;
  std::atomic<int> FConn{-1};
  std::thread FThread;
};

TEST(WindowResponsive, TheEventLoopRunsWhileARESTCallWaitsOnASlowServer) {
  TSilentServer server;
  TzelKrakenEndpoints endpoints;
  endpoints.RestURL = "http://127.0.0.1:" + std::to_string(server.Port);
  TfrmWebSocketClient w(endpoints);
  w.show();
  Button(&w, "tabKrakenRESTPublic", "Get ServerTime")->click();
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted.load(); }));
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  // The call is still waiting for its reply (the server has not answered)
  // while the timer keeps firing.
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 20; }));
  EXPECT_FALSE(w.LogHasLine("")) << LogTail(w);
  server.Release();
  EXPECT_TRUE(WaitLine(w, "#HTTP Exception: "));
  EXPECT_TRUE(WaitUntil([&] { return w.LogLines().size() >= 2 && w.LogLines().back().isEmpty(); }));
}

}  // namespace
}  // namespace zel::demo
