// The desktop window: a WebSocket client with its connection panel, the
// Kraken page and a log.
//
// The window owns the client (WSClient) and the two Kraken components
// (KRAKEN for spot, KRAKEN_FUTURES for Futures). The connection panel edits
// the client's settings; Start copies them into the client and activates it,
// Stop deactivates it. Showing the "Stocks" or "Futures" sub-page attaches
// that Kraken component to the client and refreshes the panel from the
// endpoint it chose. Every event handler writes one line to the log.
//
// Threads: everything here runs on the GUI thread, except the Kraken
// requests. Those run in click order on one request thread (FRequests), so a
// REST call or a token fetch that waits on a slow server never freezes the
// window; results and the REST failure events come back to the GUI thread
// as queued calls. The GUI thread never waits for a request in flight:
// - Attaching and detaching the components (page switch) stays on the GUI
//   thread; the request thread reads only the attached client, which the
//   library keeps atomic.
// - The settings the request thread reads (key, secret, demo flag of both
//   components, and their REST clients, which copy them) are guarded by
//   FKrakenLock. It is held only to copy settings or sign a text, never
//   around a REST call, a write to the connection, a GUI call or a wait. A
//   REST request copies the settings into the REST client under it and
//   then calls without it, as the spot token fetch does (TzelWindowKraken);
//   a Futures WebSocket request runs under it with its writes held back and
//   sent once it is released (TzelWindowKrakenFutures). So a key typed while
//   a request waits on the server reaches the next request, and the one in
//   flight keeps what it had.
// - The components' own locks are leaves the library never holds around a
//   REST call or a write (the spot token is fetched without it).
// FKrakenLock is taken before any lock of the library, and no event handler
// takes it (a request may report an event while it holds it).
//
// Log: lines are gathered and appended once per event-loop turn; the log
// keeps the newest kMaxLogLines lines. Keys and secrets never reach it.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelKrakenWS.h"
#include "zelRequestThread.h"

namespace zel::demo {

/// Where the Kraken components connect (empty: Kraken itself) and an extra
/// trusted CA certificate.
struct TzelKrakenEndpoints {
  std::string WsURL;           ///< spot public WebSocket
  std::string WsAuthURL;       ///< spot authenticated WebSocket
  std::string FuturesWsURL;    ///< Futures WebSocket (live and demo)
  std::string RestURL;         ///< spot REST, scheme://host[:port]
  std::string FuturesRestURL;  ///< Futures REST, scheme://host[:port] (live and demo)
  std::string CAFile;          ///< PEM file of an extra trusted CA

  /// From ZEL_KRAKEN_WS_URL, ZEL_KRAKEN_WS_AUTH_URL, ZEL_KRAKEN_FUTURES_WS_URL,
  /// ZEL_KRAKEN_REST_URL, ZEL_KRAKEN_FUTURES_REST_URL and ZEL_CA_FILE.
  static TzelKrakenEndpoints FromEnvironment();
};

/// The window's spot component: its token fetch copies the settings into
/// the REST client under SettingsLock and waits for the server without it.
class TzelWindowKraken : public TzelWSAPI_Kraken {
 public:
  /// Detaches before the override goes, as the published class does.
  ~TzelWindowKraken() override { SetClient(nullptr); }
  std::mutex* SettingsLock = nullptr;

 protected:
  std::string RequestWebSocketsToken() override;
};

/// The window's Futures component: a request run through RunHeldBack has
/// its writes to the connection held back until the call returns, so that
/// the settings lock is released before anything is written.
class TzelWindowKrakenFutures : public TzelWSAPI_Kraken_Futures {
 public:
  /// Detaches before the override goes, as the published class does.
  ~TzelWindowKrakenFutures() override {
    SetClient(nullptr);
    StopWaiter();
  }
  /// Runs aCall with aLock held and this thread's writes held back; then
  /// releases aLock and writes them in order.
  void RunHeldBack(std::mutex& aLock, const std::function<void()>& aCall);

 protected:
  void DoWriteData(std::string_view aText) override;
};

/// StrToInt's rule: optional spaces, an optional sign and decimal digits
/// that fit an int; anything else throws EzelConvertError with
/// "'<text>' is not a valid integer value".
int StrToIntStrict(const QString& aText);
/// A real number with "." as decimal and "," as thousands separator;
/// otherwise EzelConvertError "'<text>' is not a valid floating point value".
double StrToFloatDot(const QString& aText);

class TfrmWebSocketClient : public QWidget {
 public:
  static constexpr int kMaxLogLines = 100000;

  explicit TfrmWebSocketClient(const TzelKrakenEndpoints& aEndpoints = TzelKrakenEndpoints::FromEnvironment(),
                               QWidget* aParent = nullptr);
  ~TfrmWebSocketClient() override;

  // --- The components (tests read them). ---
  TzelWebSocketClient WSClient;
  TzelWindowKraken KRAKEN;
  TzelWindowKrakenFutures KRAKEN_FUTURES;

  // --- Routines. ---
  void AppendLog(const QString& aText);
  void btnStartClick();
  void btnStopClick();
  void SetupKrakenStocks();
  void SetupKrakenFutures();
  void PrepareKrakenHost();

  /// The log's lines after appending what is pending.
  QStringList LogLines();
  /// True when some line of the log equals aLine.
  bool LogHasLine(const QString& aLine);
  /// The last conversion or activation error shown (empty when none).
  QString LastError() const { return FLastError; }
  /// Kraken requests queued or running on the request thread.
  int RequestsPending() const { return static_cast<int>(FRequests.Pending()); }

  // --- Controls (named as in the form). ---
  QWidget* pnlClientOptions = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QLineEdit* txtHost = nullptr;
  QLineEdit* txtPort = nullptr;
  QLineEdit* txtParameters = nullptr;
  QCheckBox* chkTLS = nullptr;
  QCheckBox* chkCompressed = nullptr;
  QCheckBox* chkOverWebSocket = nullptr;
  QCheckBox* chkProxy = nullptr;
  QLineEdit* txtProxyHost = nullptr;
  QLineEdit* txtProxyPort = nullptr;
  QLineEdit* txtProxyUsername = nullptr;
  QLineEdit* txtProxyPassword = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* tabKRAKEN = nullptr;
  QPlainTextEdit* memoLog = nullptr;

  QLineEdit* txtKrakenApiKey = nullptr;
  QLineEdit* txtKrakenApiSecret = nullptr;
  QCheckBox* chkKrakenFuturesDemo = nullptr;
  QLineEdit* txtKrakenPair = nullptr;
  QLineEdit* txtKrakenRESTPair = nullptr;
  QTabWidget* PageControlKraken = nullptr;
  QWidget* tabKrakenStocks = nullptr;
  QWidget* tabKrakenFutures = nullptr;
  QComboBox* cboKrakenInterval = nullptr;
  QComboBox* cboKrakenDepth = nullptr;
  QLineEdit* txtKrakenOrderId = nullptr;
  QLineEdit* txtKrakenRESTOrderId = nullptr;
  QComboBox* cboKrakenFuturesMarketOrderSide = nullptr;
  QLineEdit* txtKrakenFuturesMarketOrderSize = nullptr;
  QComboBox* cboKrakenFuturesLimitOrderSide = nullptr;
  QLineEdit* txtKrakenFuturesLimitOrderSize = nullptr;
  QLineEdit* txtKrakenFuturesLimitOrderPrice = nullptr;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;

 private:
  void BuildPanel(QWidget* aTop);
  void BuildKrakenPage(QWidget* aPage);
  void WireClientEvents();
  void WireKrakenEvents();
  void tabKrakenStocksShow();
  void tabKrakenFuturesShow();
  void chkKrakenFuturesDemoClick();
  void DetachAPIs();
  void PrepareActivePage();
  void RefreshPanelFromClient();
  /// The conversion or activation failure: shown in a message box (not
  /// blocking the event loop).
  void ShowError(const QString& aMessage);
  void FlushLog();
  /// Appends aText from any thread (queued to the GUI thread when needed).
  void LogFromAnyThread(const std::string& aText);
  /// Runs the spot WebSocket request aCall on the request thread.
  void RunWS(std::function<void()> aCall);
  /// Runs the Futures WebSocket request aCall on the request thread (see
  /// TzelWindowKrakenFutures::RunHeldBack).
  void RunFuturesWS(std::function<void()> aCall);
  /// Runs aCall(rest) on the request thread and logs the returned text.
  void RunSpotREST(std::function<std::string(TzelHTTP_API_Kraken_Rest&)> aCall);
  void RunFuturesREST(std::function<std::string(TzelHTTP_API_Kraken_Futures_Rest&)> aCall);
  bool StocksShown() const;

  QStringList FPendingLog;      // GUI thread
  bool FFlushQueued = false;    // GUI thread
  QString FLastError;           // GUI thread
  std::mutex FKrakenLock;       // see the header comment
  TzelRequestThread FRequests;  // the Kraken requests in click order
};

}  // namespace zel::demo
