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
// REST call that waits on a slow server never freezes the window; results
// and the REST failure events come back to the GUI thread as queued calls.
// The components' settings that the request thread reads (key, secret, demo
// flag, the attached client) are written on the GUI thread under
// FKrakenLock, which the request thread holds while it reads them: around
// REST_API() for a REST call, and around the whole call for a WebSocket
// request (a private spot request may fetch its token through REST_API()).
// FKrakenLock is taken before any lock of the library; no GUI call and no
// wait for the GUI thread happens while it is held.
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
#include <QThreadPool>
#include <QWidget>
#include <functional>
#include <mutex>
#include <string>

#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelKrakenWS.h"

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
  TzelWSAPI_Kraken KRAKEN;
  TzelWSAPI_Kraken_Futures KRAKEN_FUTURES;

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
  int RequestsPending() const { return FRequests.activeThreadCount(); }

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
  /// Runs aCall on the request thread; the WebSocket form holds FKrakenLock
  /// for the whole call.
  void RunWS(std::function<void()> aCall);
  /// Runs aCall(rest) on the request thread and logs the returned text.
  void RunSpotREST(std::function<std::string(TzelHTTP_API_Kraken_Rest&)> aCall);
  void RunFuturesREST(std::function<std::string(TzelHTTP_API_Kraken_Futures_Rest&)> aCall);
  bool StocksShown() const;

  QStringList FPendingLog;    // GUI thread
  bool FFlushQueued = false;  // GUI thread
  QString FLastError;         // GUI thread
  std::mutex FKrakenLock;     // see the header comment
  QThreadPool FRequests;      // one thread: the Kraken requests in click order
};

}  // namespace zel::demo
