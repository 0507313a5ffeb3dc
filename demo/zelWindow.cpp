/*
 * Builds a Qt window that drives a WebSocket client and Kraken spot and futures API components.
 * The constructor lays out fixed-position controls, wires the components' events to a batched log
 * and attaches the stocks component to the client. Buttons read their inputs on the GUI thread and
 * queue requests on FRequests, which runs them one at a time off the GUI thread. FKrakenLock
 * guards the API key, secret and REST object lookup shared with that thread; futures WebSocket
 * calls run under it, with their socket writes held back and sent once it is released. Log text
 * from other threads is re-posted to the window's thread before it is appended.
 */
#include "zelWindow.h"

#include <QCloseEvent>
#include <QFont>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelTime.h"
#include "zel/base/zelURL.h"

namespace zel::demo {

namespace {

// An unset variable gives an empty string, which the constructor treats as "keep the component's
// default".
std::string EnvText(const char* aName) {
  const char* value = std::getenv(aName);
  return value != nullptr ? std::string(value) : std::string();
}

std::string Std(const QString& aText) { return aText.toStdString(); }
QString Q(const std::string& aText) { return QString::fromStdString(aText); }

// Turns a configured WebSocket URL into the host the client connects to; the client takes host and
// port separately, so only the host part is used.
std::string HostOf(const std::string& aURL) { return ParseURL(aURL).Host; }

// The local date-time aHours hours ago.
TzelDateTime LocalHoursAgo(int aHours) {
  // Subtracting in system_clock time and converting with localtime_r yields local calendar fields;
  // with 720 the result is 30 days before now.
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(aHours);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(then);
  std::tm local{};
  localtime_r(&seconds, &local);
  TzelDateTime out;
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted into calendar values.
  out.Year = local.tm_year + 1900;
  out.Month = local.tm_mon + 1;
  out.Day = local.tm_mday;
  out.Hour = local.tm_hour;
  out.Minute = local.tm_min;
  // tm_sec may be 60 on a leap second; it is capped at 59.
  out.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return out;
}

// A width of 0 or less leaves the label's width unset, so only the right-aligned captions on the
// Kraken page get a fixed width.
QLabel* AddLabel(QWidget* aParent, const QString& aText, int aLeft, int aTop, int aWidth = 0) {
  auto* label = new QLabel(aText, aParent);
  label->move(aLeft, aTop);
  if (aWidth > 0) label->setFixedWidth(aWidth);
  return label;
}

QLineEdit* AddEdit(QWidget* aParent, const char* aName, const QString& aText, int aLeft, int aTop,
                   int aWidth) {
  auto* edit = new QLineEdit(aText, aParent);
  edit->setObjectName(aName);
  // Edits and combos share a fixed 21-pixel height so their rows line up; the parent owns the
  // widget.
  edit->setGeometry(aLeft, aTop, aWidth, 21);
  return edit;
}

QCheckBox* AddCheck(QWidget* aParent, const char* aName, const QString& aCaption, int aLeft, int aTop,
                    bool aChecked) {
  auto* check = new QCheckBox(aCaption, aParent);
  check->setObjectName(aName);
  check->move(aLeft, aTop);
  check->setChecked(aChecked);
  return check;
}

QComboBox* AddCombo(QWidget* aParent, const char* aName, const QStringList& aItems, int aLeft, int aTop,
                    int aWidth) {
  auto* combo = new QComboBox(aParent);
  combo->setObjectName(aName);
  combo->addItems(aItems);
  combo->setGeometry(aLeft, aTop, aWidth, 21);
  return combo;
}

QPushButton* AddButton(QWidget* aParent, const QString& aCaption, int aLeft, int aTop,
                       const std::function<void()>& aClick, int aWidth = 149, int aHeight = 25) {
  auto* button = new QPushButton(aCaption, aParent);
  button->setGeometry(aLeft, aTop, aWidth, aHeight);
  // aParent is the connection's context, so the connection ends when the parent is destroyed;
  // aClick is copied into the lambda, which drops clicked's bool argument.
  QObject::connect(button, &QPushButton::clicked, aParent, [aClick] { aClick(); });
  return button;
}

// A page of a page control whose controls sit at fixed positions.
QWidget* AddPage(QTabWidget* aControl, const char* aName, const QString& aCaption) {
  // Created without a parent: addTab reparents the page into the tab widget, which then owns it.
  auto* page = new QWidget();
  page->setObjectName(aName);
  aControl->addTab(page, aCaption);
  return page;
}

}  // namespace

// ---- The window's components

std::string TzelWindowKraken::RequestWebSocketsToken() {
  // Only the REST object lookup runs under SettingsLock (the window's FKrakenLock); the token
  // request runs unlocked, so a slow request does not block the GUI thread's settings writes.
  TzelHTTP_API_Kraken_Rest* rest = nullptr;
  {
    std::lock_guard<std::mutex> guard(*SettingsLock);
    rest = &REST_API();
  }
  return rest->GetWebSocketsToken();
}

namespace {
// The Futures component whose writes this thread holds back, and where.
thread_local TzelWindowKrakenFutures* tlsHeldBackFor = nullptr;
// Set only while RunHeldBack runs on the thread that owns them; elsewhere both are null and every
// write goes straight out.
thread_local std::vector<std::string>* tlsHeldBack = nullptr;
}  // namespace

// Runs aCall with aLock held while this thread's writes for this component are collected into a
// local vector, then sends them in the order made once the lock is released; an exception from
// aCall is kept until the writes are sent, then rethrown.
void TzelWindowKrakenFutures::RunHeldBack(std::mutex& aLock, const std::function<void()>& aCall) {
  std::vector<std::string> writes;
  std::exception_ptr error;
  {
    // Clears both thread-locals on every exit from the block, so no later write on this thread
    // lands in the vector after the call.
    struct TScope {
      TScope(TzelWindowKrakenFutures* aFor, std::vector<std::string>* aWrites) {
        tlsHeldBackFor = aFor;
        tlsHeldBack = aWrites;
      }
      ~TScope() {
        tlsHeldBackFor = nullptr;
        tlsHeldBack = nullptr;
      }
    };
    std::lock_guard<std::mutex> lock(aLock);
    // Declared after the lock guard, so it is destroyed first: the thread-locals are cleared while
    // aLock is still held.
    TScope scope(this, &writes);
    try {
      aCall();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // What the call wrote goes out also when it failed after writing.
  for (const std::string& text : writes) TzelWSAPI_Kraken_Futures::DoWriteData(text);
  // The failure reaches RunFuturesWS's handler only after the collected writes have gone out.
  if (error) std::rethrow_exception(error);
}

// Overrides the component's write: inside RunHeldBack, on the same thread and for this same
// object, the text is copied into the vector instead of sent; any other write goes straight to the
// base.
void TzelWindowKrakenFutures::DoWriteData(std::string_view aText) {
  if (tlsHeldBackFor == this) {
    tlsHeldBack->emplace_back(aText);
  } else {
    TzelWSAPI_Kraken_Futures::DoWriteData(aText);
  }
}

// ---- Conversions

int StrToIntStrict(const QString& aText) {
  // Both checks must pass: toInt rejects values out of int range, the loop rejects anything but
  // digits and one leading sign. " 42 " gives 42, "+7" gives 7; "", "-", "4 2", "1.5" and
  // "99999999999" throw.
  const QString trimmed = aText.trimmed();
  bool ok = false;
  const int value = trimmed.toInt(&ok, 10);
  bool digits = !trimmed.isEmpty();
  for (qsizetype i = 0; i < trimmed.size() && digits; ++i) {
    const QChar c = trimmed[i];
    // A sign counts only as the first character and only when more follows, so a lone "+" fails.
    digits = c.isDigit() || (i == 0 && (c == '+' || c == '-') && trimmed.size() > 1);
  }
  if (!ok || !digits) throw EzelConvertError("'" + Std(aText) + "' is not a valid integer value");
  return value;
}

double StrToFloatDot(const QString& aText) {
  QString text = aText.trimmed();
  // Commas are removed as thousands separators, so "10,000.50" reads 10000.5 and "1,5" reads 15: a
  // comma never acts as the decimal point.
  text.remove(',');
  bool ok = false;
  const double value = text.toDouble(&ok);  // QString::toDouble always reads "." (C locale)
  // Whitespace-only or comma-only input ends up empty and throws.
  if (!ok || text.isEmpty())
    throw EzelConvertError("'" + Std(aText) + "' is not a valid floating point value");
  return value;
}

TzelKrakenEndpoints TzelKrakenEndpoints::FromEnvironment() {
  // Each field is empty when its variable is unset; the constructor then leaves that setting as
  // the component has it.
  TzelKrakenEndpoints out;
  out.WsURL = EnvText("ZEL_KRAKEN_WS_URL");
  out.WsAuthURL = EnvText("ZEL_KRAKEN_WS_AUTH_URL");
  out.FuturesWsURL = EnvText("ZEL_KRAKEN_FUTURES_WS_URL");
  out.RestURL = EnvText("ZEL_KRAKEN_REST_URL");
  out.FuturesRestURL = EnvText("ZEL_KRAKEN_FUTURES_REST_URL");
  out.CAFile = EnvText("ZEL_CA_FILE");
  return out;
}

// ---- Construction

TfrmWebSocketClient::TfrmWebSocketClient(const TzelKrakenEndpoints& aEndpoints, QWidget* aParent)
    : QWidget(aParent) {
  setObjectName("frmWebSocketClient");
  setWindowTitle("WebSocket Client");
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  resize(1046, 802);

  // Set first, so the spot component's token fetch takes the same lock the window uses for its
  // settings writes.
  KRAKEN.SettingsLock = &FKrakenLock;

  // The client's settings of the form (the library's defaults where they
  // are the same). The server's certificate is verified.
  WSClient.Host = "echo.websocket.org";
  WSClient.Port = 80;
  WSClient.Proxy.Port = 8080;
  WSClient.Options.SetParameters("/");
  WSClient.Options.RaiseDisconnectExceptions = true;
  WSClient.SetNotifyEvents(neAsynchronous);

  // Endpoints.
  if (!aEndpoints.WsURL.empty()) KRAKEN.Kraken().URL = aEndpoints.WsURL;
  if (!aEndpoints.WsAuthURL.empty()) KRAKEN.Kraken().AuthURL = aEndpoints.WsAuthURL;
  // One futures URL serves as live and demo address, so the Futures Demo box no longer changes the
  // host once it is set.
  if (!aEndpoints.FuturesWsURL.empty()) {
    KRAKEN_FUTURES.Kraken().URL = aEndpoints.FuturesWsURL;
    KRAKEN_FUTURES.Kraken().DemoURL = aEndpoints.FuturesWsURL;
  }
  TzelHTTP_API_Kraken_Rest& spotRest = KRAKEN.REST_API();
  if (!aEndpoints.RestURL.empty()) spotRest.SetEndpoint(aEndpoints.RestURL);
  TzelHTTP_API_Kraken_Futures_Rest& futuresRest = KRAKEN_FUTURES.REST_API();
  if (!aEndpoints.FuturesRestURL.empty()) {
    // As with the WebSocket URL, live and demo REST requests both go to the one endpoint.
    futuresRest.SetLiveEndpoint(aEndpoints.FuturesRestURL);
    futuresRest.SetDemoEndpoint(aEndpoints.FuturesRestURL);
  }
  if (!aEndpoints.CAFile.empty()) {
    // One CA file applies to the WebSocket client and both REST clients alike.
    WSClient.TLSOptions.RootCertFile = aEndpoints.CAFile;
    spotRest.TLSOptions().RootCertFile = aEndpoints.CAFile;
    futuresRest.TLSOptions().RootCertFile = aEndpoints.CAFile;
  }

  // pnlTop (150), pnlClient (394), pnlMemo (the rest), 3 pixels of margin.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* pnlTop = new QWidget(this);
  pnlTop->setObjectName("pnlTop");
  pnlTop->setFixedHeight(150);
  auto* pnlClient = new QWidget(this);
  pnlClient->setObjectName("pnlClient");
  pnlClient->setFixedHeight(394);
  auto* pnlMemo = new QWidget(this);
  pnlMemo->setObjectName("pnlMemo");
  layout->addWidget(pnlTop);
  layout->addWidget(pnlClient);
  // Stretch 1 on the memo panel only: the other two have fixed heights, so only the log grows with
  // the window.
  layout->addWidget(pnlMemo, 1);

  BuildPanel(pnlTop);

  auto* clientLayout = new QVBoxLayout(pnlClient);
  clientLayout->setContentsMargins(3, 3, 3, 3);
  PageControl1 = new QTabWidget(pnlClient);
  PageControl1->setObjectName("PageControl1");
  clientLayout->addWidget(PageControl1);
  tabKRAKEN = AddPage(PageControl1, "tabKRAKEN", "KRAKEN");
  BuildKrakenPage(tabKRAKEN);

  auto* memoLayout = new QVBoxLayout(pnlMemo);
  memoLayout->setContentsMargins(3, 3, 3, 3);
  memoLog = new QPlainTextEdit(pnlMemo);
  memoLog->setObjectName("memoLog");
  memoLog->setReadOnly(true);
  memoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The document drops its oldest blocks beyond kMaxLogLines; FlushLog trims the pending batch to
  // the same limit.
  memoLog->setMaximumBlockCount(kMaxLogLines);
  memoLayout->addWidget(memoLog);

  WireClientEvents();
  WireKrakenEvents();

  // FormCreate: the tabs are hidden and the KRAKEN page is active (the other
  // pages are not built). Then the shown pages' show handlers.
  PageControl1->tabBar()->hide();
  PageControl1->setCurrentWidget(tabKRAKEN);
  // Stocks is already current (the first tab added), so currentChanged does not fire here and the
  // show handler is called directly.
  PageControlKraken->setCurrentWidget(tabKrakenStocks);
  tabKrakenStocksShow();
  SetupKrakenStocks();  // tabKRAKENShow with "Stocks" shown
}

TfrmWebSocketClient::~TfrmWebSocketClient() {
  // Requests still queued are dropped; the one running is waited for.
  FRequests.Stop();
  // The request thread has ended by now, so no queued call is using the client or the components
  // while they are deactivated and detached.
  WSClient.SetActive(false);
  KRAKEN.SetClient(nullptr);
  KRAKEN_FUTURES.SetClient(nullptr);
}

void TfrmWebSocketClient::closeEvent(QCloseEvent* aEvent) {
  // Closing only deactivates the client; FRequests keeps running until the destructor stops it.
  WSClient.SetActive(false);  // FormClose
  QWidget::closeEvent(aEvent);
}

void TfrmWebSocketClient::BuildPanel(QWidget* aTop) {
  auto* pnlClientActive = new QWidget(aTop);
  pnlClientActive->setObjectName("pnlClientActive");
  pnlClientActive->setGeometry(3, 3, 106, 144);
  btnStart = AddButton(
      pnlClientActive, "Start", 16, 6, [this] { btnStartClick(); }, 75, 25);
  btnStart->setObjectName("btnStart");
  btnStop = AddButton(
      pnlClientActive, "Stop", 16, 93, [this] { btnStopClick(); }, 75, 25);
  btnStop->setObjectName("btnStop");

  // Kept as a member: Start disables it while the client is active and Stop enables it again.
  pnlClientOptions = new QWidget(aTop);
  pnlClientOptions->setObjectName("pnlClientOptions");
  // Width 931 = 1046 minus its left edge of 112 minus a 3-pixel right margin.
  pnlClientOptions->setGeometry(112, 3, 1046 - 112 - 3, 144);
  QWidget* p = pnlClientOptions;
  QLabel* options = AddLabel(p, "Options", 16, 11);
  QFont bold = options->font();
  bold.setBold(true);
  options->setFont(bold);

  AddLabel(p, "Host:", 16, 29);
  txtHost = AddEdit(p, "txtHost", "echo.websocket.org", 16, 45, 121);
  AddLabel(p, "Port:", 143, 29);
  txtPort = AddEdit(p, "txtPort", "80", 143, 45, 42);
  AddLabel(p, "Parameters:", 191, 29);
  txtParameters = AddEdit(p, "txtParameters", "/", 191, 45, 123);
  chkTLS = AddCheck(p, "chkTLS", "TLS", 16, 76, false);
  chkCompressed = AddCheck(p, "chkCompressed", "Compressed", 64, 76, false);
  chkOverWebSocket = AddCheck(p, "chkOverWebSocket", "Over WebSocket", 16, 99, true);
  chkProxy = AddCheck(p, "chkProxy", "Proxy", 367, 10, false);
  AddLabel(p, "Host:", 367, 29);
  txtProxyHost = AddEdit(p, "txtProxyHost", "", 367, 45, 121);
  AddLabel(p, "Port:", 367, 75);
  txtProxyPort = AddEdit(p, "txtProxyPort", "", 367, 91, 121);
  AddLabel(p, "Username:", 502, 29);
  txtProxyUsername = AddEdit(p, "txtProxyUsername", "", 502, 45, 121);
  AddLabel(p, "Password:", 502, 75);
  txtProxyPassword = AddEdit(p, "txtProxyPassword", "", 502, 91, 121);
  txtProxyPassword->setEchoMode(QLineEdit::Password);
}

void TfrmWebSocketClient::BuildKrakenPage(QWidget* aPage) {
  AddLabel(aPage, "ApiKey", 20, 27, 58)->setAlignment(Qt::AlignRight);
  txtKrakenApiKey = AddEdit(aPage, "txtKrakenApiKey", "", 82, 24, 211);
  AddLabel(aPage, "ApiSecret", 20, 57, 58)->setAlignment(Qt::AlignRight);
  txtKrakenApiSecret = AddEdit(aPage, "txtKrakenApiSecret", "", 82, 54, 211);
  txtKrakenApiSecret->setEchoMode(QLineEdit::Password);
  chkKrakenFuturesDemo = AddCheck(aPage, "chkKrakenFuturesDemo", "Futures Demo", 312, 58, false);
  AddLabel(aPage, "WebSocket Symbol", 455, 27, 108)->setAlignment(Qt::AlignRight);
  txtKrakenPair = AddEdit(aPage, "txtKrakenPair", "XBT/USD", 569, 24, 121);
  AddLabel(aPage, "REST Symbol", 455, 57, 108)->setAlignment(Qt::AlignRight);
  txtKrakenRESTPair = AddEdit(aPage, "txtKrakenRESTPair", "XBTUSD", 569, 54, 121);

  // Each keystroke copies the key into both components under FKrakenLock, the lock the request
  // thread takes to reach the REST objects.
  connect(txtKrakenApiKey, &QLineEdit::textChanged, this, [this](const QString& aText) {
    std::lock_guard<std::mutex> guard(FKrakenLock);
    KRAKEN.Kraken().ApiKey = Std(aText);
    KRAKEN_FUTURES.Kraken().ApiKey = Std(aText);
  });
  connect(txtKrakenApiSecret, &QLineEdit::textChanged, this, [this](const QString& aText) {
    std::lock_guard<std::mutex> guard(FKrakenLock);
    KRAKEN.Kraken().ApiSecret = Std(aText);
    KRAKEN_FUTURES.Kraken().ApiSecret = Std(aText);
  });
  // clicked, unlike toggled, fires only on user action, not on setChecked from code.
  connect(chkKrakenFuturesDemo, &QCheckBox::clicked, this, [this] { chkKrakenFuturesDemoClick(); });

  PageControlKraken = new QTabWidget(aPage);
  PageControlKraken->setObjectName("PageControlKraken");
  PageControlKraken->setGeometry(4, 81, 1021, 272);
  tabKrakenStocks = AddPage(PageControlKraken, "tabKrakenStocks", "Stocks");
  tabKrakenFutures = AddPage(PageControlKraken, "tabKrakenFutures", "Futures");
  // Any page change runs one of the two show handlers; with two pages, not Stocks means Futures.
  connect(PageControlKraken, &QTabWidget::currentChanged, this, [this](int) {
    if (StocksShown()) {
      tabKrakenStocksShow();
    } else {
      tabKrakenFuturesShow();
    }
  });

  // Each outer page is filled edge to edge by its own inner tab widget through a zero-margin
  // layout.
  auto inner = [](QWidget* aPage2, const char* aName) {
    auto* control = new QTabWidget(aPage2);
    control->setObjectName(aName);
    auto* fill = new QVBoxLayout(aPage2);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(control);
    return control;
  };
  // Read the symbol edits when called; the buttons call them at click time on the GUI thread and
  // capture copies, so the request thread never touches a widget.
  const auto pair = [this] { return std::vector<std::string>{Std(txtKrakenPair->text())}; };
  const auto restPair = [this] { return Std(txtKrakenRESTPair->text()); };

  // Stocks.
  QTabWidget* stocks = inner(tabKrakenStocks, "PageControlKrakenStocks");
  QWidget* p = AddPage(stocks, "tabKrakenWSPublic", "WebSockets Public API");
  // The combo index is cast straight to the enum, so the combo's item order must match the enum's.
  const auto interval = [this] {
    return static_cast<TzelWSKrakenInterval>(cboKrakenInterval->currentIndex());
  };
  const auto depth = [this] { return static_cast<TzelWSKrakenDepth>(cboKrakenDepth->currentIndex()); };
  // One row per button: caption, position and the member called with the pair list and a trailing
  // 0.
  struct TPublic {
    const char* Caption;
    int Left, Top;
    void (TzelWS_API_Kraken::*Call)(const std::vector<std::string>&, std::int32_t);
  };
  for (const TPublic& b : {TPublic{"Subscribe Ticker", 10, 21, &TzelWS_API_Kraken::SubscribeTicker},
                           TPublic{"UnSubscribe Ticker", 165, 21, &TzelWS_API_Kraken::UnSubscribeTicker},
                           TPublic{"Subscribe Trade", 11, 83, &TzelWS_API_Kraken::SubscribeTrade},
                           TPublic{"UnSubscribe Trade", 166, 83, &TzelWS_API_Kraken::UnSubscribeTrade},
                           TPublic{"Subscribe Spread", 11, 145, &TzelWS_API_Kraken::SubscribeSpread},
                           TPublic{"UnSubscribe Spread", 166, 145, &TzelWS_API_Kraken::UnSubscribeSpread},
                           TPublic{"Subscribe All", 11, 176, &TzelWS_API_Kraken::SubscribeAll},
                           TPublic{"UnSubscribe All", 166, 176, &TzelWS_API_Kraken::UnSubscribeAll}}) {
    const auto call = b.Call;
    // The outer lambda runs at click time and calls pair() then; the inner one holds only the
    // copied vector and runs on the request thread.
    AddButton(p, b.Caption, b.Left, b.Top,
              [this, call, pair] { RunWS([this, call, pairs = pair()] { (KRAKEN.*call)(pairs, 0); }); });
  }
  AddButton(p, "Subscribe OHLC", 10, 52, [this, pair, interval] {
    RunWS([this, pairs = pair(), i = interval()] { KRAKEN.SubscribeOHLC(pairs, i, 0); });
  });
  AddButton(p, "UnSubscribe OHLC", 165, 52, [this, pair, interval] {
    RunWS([this, pairs = pair(), i = interval()] { KRAKEN.UnSubscribeOHLC(pairs, i, 0); });
  });
  AddButton(p, "Subscribe Book", 11, 114, [this, pair, depth] {
    RunWS([this, pairs = pair(), d = depth()] { KRAKEN.SubscribeBook(pairs, d, 0); });
  });
  AddButton(p, "UnSubscribe Book", 166, 114, [this, pair, depth] {
    RunWS([this, pairs = pair(), d = depth()] { KRAKEN.UnSubscribeBook(pairs, d, 0); });
  });
  // The click lambdas above read this member only when clicked, so creating the combo after them
  // works.
  cboKrakenInterval = AddCombo(
      p, "cboKrakenInterval",
      {"1 Min", "5 Min", "15 Min", "30 Min", "60 Min", "240 Min", "1440 Min", "10080 Min", "21600 Min"}, 320,
      54, 145);
  cboKrakenDepth = AddCombo(p, "cboKrakenDepth",
                            {"depth 10", "depth 25", "depth 100", "depth 500", "depth 1000"}, 321, 118, 145);

  p = AddPage(stocks, "tabKrakenWSPrivate", "WebSockets Private API");
  AddButton(p, "Subscribe OwnTrades", 18, 29, [this] { RunWS([this] { KRAKEN.SubscribeOwnTrades(0); }); });
  AddButton(p, "UnSubscribe OwnTrades", 173, 29,
            [this] { RunWS([this] { KRAKEN.UnSubscribeOwnTrades(0); }); });
  AddButton(p, "Subscribe OpenOrders", 18, 60, [this] { RunWS([this] { KRAKEN.SubscribeOpenOrders(0); }); });
  AddButton(p, "UnSubscribe OpenOrders", 173, 60,
            [this] { RunWS([this] { KRAKEN.UnSubscribeOpenOrders(0); }); });
  txtKrakenOrderId = AddEdit(p, "txtKrakenOrderId", "0", 173, 93, 149);
  AddButton(p, "Cancel Order", 18, 91,
            [this] { RunWS([this, id = Std(txtKrakenOrderId->text())] { KRAKEN.CancelOrder(id, 0); }); });

  p = AddPage(stocks, "tabKrakenRESTPublic", "REST Public API");
  using TSpot = TzelHTTP_API_Kraken_Rest;
  AddButton(p, "Get ServerTime", 11, 21, [this] { RunSpotREST([](TSpot& r) { return r.GetServerTime(); }); });
  AddButton(p, "Get Assets", 166, 21,
            [this] { RunSpotREST([](TSpot& r) { return r.GetAssets("", "", ""); }); });
  AddButton(p, "Get Assets Pairs", 321, 21, [this, restPair] {
    // The REST symbol is read once at click and sent as a one-element list.
    RunSpotREST([s = restPair()](TSpot& r) { return r.GetAssetPairs({s}, "", "", "", ""); });
  });
  AddButton(p, "Get Ticker", 11, 52,
            [this, restPair] { RunSpotREST([s = restPair()](TSpot& r) { return r.GetTicker({s}); }); });
  AddButton(p, "Get OHLC", 166, 52, [this, restPair] {
    RunSpotREST([s = restPair()](TSpot& r) { return r.GetOHLC(s, kinh1min, ""); });
  });
  AddButton(p, "Get OrderBook", 321, 52,
            [this, restPair] { RunSpotREST([s = restPair()](TSpot& r) { return r.GetOrderBook(s, 0); }); });
  AddButton(p, "Get Trades", 11, 83,
            [this, restPair] { RunSpotREST([s = restPair()](TSpot& r) { return r.GetTrades(s, ""); }); });
  AddButton(p, "Get Spread", 166, 83,
            [this, restPair] { RunSpotREST([s = restPair()](TSpot& r) { return r.GetSpread(s, ""); }); });

  p = AddPage(stocks, "tabKrakenRESTPrivate", "REST Private API");
  AddButton(p, "Get AccountBalance", 19, 29,
            [this] { RunSpotREST([](TSpot& r) { return r.GetAccountBalance(); }); });
  AddButton(p, "Get TradeBalance", 174, 29,
            [this] { RunSpotREST([](TSpot& r) { return r.GetTradeBalance("", ""); }); });
  AddButton(p, "Get OpenOrders", 19, 60,
            [this] { RunSpotREST([](TSpot& r) { return r.GetOpenOrders(false, ""); }); });
  AddButton(p, "Get ClosedOrders", 174, 60,
            [this] { RunSpotREST([](TSpot& r) { return r.GetClosedOrders(false, "", "", "", "", ""); }); });
  AddButton(p, "Get TradesHistory", 329, 60,
            [this] { RunSpotREST([](TSpot& r) { return r.GetTradesHistory("all", false, "", "", ""); }); });
  AddButton(p, "Get Ledgers", 19, 91,
            [this] { RunSpotREST([](TSpot& r) { return r.GetLedgers("", "", "all", "", "", ""); }); });
  AddButton(p, "Get TradeVolume", 174, 91,
            [this] { RunSpotREST([](TSpot& r) { return r.GetTradeVolume("", ""); }); });

  p = AddPage(stocks, "tabKrakenRESTTrading", "REST Private Trading");
  AddButton(p, "Cancel Order", 23, 29, [this] {
    RunSpotREST([id = Std(txtKrakenRESTOrderId->text())](TSpot& r) { return r.CancelOrder(id); });
  });
  // Created after its button, which reads it only when clicked.
  txtKrakenRESTOrderId = AddEdit(p, "txtKrakenRESTOrderId", "0", 178, 32, 121);

  // Futures.
  QTabWidget* futures = inner(tabKrakenFutures, "PageControlKrakenFutures");
  using TFut = TzelWS_API_Kraken_Futures;
  p = AddPage(futures, "tabKrakenFuturesWSPublic", "WebSockets Public API Futures");
  struct TProducts {
    const char* Caption;
    int Left, Top;
    void (TFut::*Call)(const std::vector<std::string>&);
  };
  // Rows whose member takes only a product list; each click snapshots the WebSocket symbol edit as
  // the single product.
  for (const TProducts& b : {TProducts{"Subscribe Ticker", 10, 21, &TFut::SubscribeTicker},
                             TProducts{"UnSubscribe Ticker", 165, 21, &TFut::UnSubscribeTicker},
                             TProducts{"UnSubscribe Ticker", 372, 21, &TFut::UnSubscribeTicker},
                             TProducts{"Subscribe Trade", 10, 52, &TFut::SubscribeTrade},
                             TProducts{"UnSubscribe Trade", 165, 52, &TFut::UnSubscribeTrade},
                             TProducts{"Subscribe Ticker Lite", 10, 114, &TFut::SubscribeTickerLite},
                             TProducts{"UnSubscribe Ticker Lite", 165, 114, &TFut::UnSubscribeTickerLite},
                             TProducts{"Subscribe Book", 10, 145, &TFut::SubscribeBook},
                             TProducts{"UnSubscribe Book", 165, 145, &TFut::UnSubscribeBook}}) {
    const auto call = b.Call;
    AddButton(p, b.Caption, b.Left, b.Top, [this, call, pair] {
      RunFuturesWS([this, call, products = pair()] { (KRAKEN_FUTURES.*call)(products); });
    });
  }
  struct TPlain {
    const char* Caption;
    int Left, Top;
    void (TFut::*Call)();
  };
  // Adds a button for a member taking no arguments; the member pointer is copied into both
  // lambdas, so the table row may go out of scope after the loop.
  const auto addPlain = [this](QWidget* aOn, const TPlain& b) {
    const auto call = b.Call;
    AddButton(aOn, b.Caption, b.Left, b.Top,
              [this, call] { RunFuturesWS([this, call] { (KRAKEN_FUTURES.*call)(); }); });
  };
  addPlain(p, {"Subscribe Hearbeat", 10, 83, &TFut::SubscribeHeartbeat});
  addPlain(p, {"UnSubscribe Heartbeat", 165, 83, &TFut::UnSubscribeHeartbeat});

  p = AddPage(futures, "tabKrakenFuturesWSPrivate", "WebSockets Private API Futures");
  for (const TPlain& b :
       {TPlain{"Subscribe OpenOrders V.", 18, 3, &TFut::SubscribeOpenOrdersVerbose},
        TPlain{"UnSubscribe OpenOrders V.", 173, 3, &TFut::UnSubscribeOpenOrdersVerbose},
        TPlain{"Subscribe OpenPositions", 18, 34, &TFut::SubscribeOpenPositions},
        TPlain{"UnSubscribe OpenPositions", 173, 34, &TFut::UnSubscribeOpenPositions},
        TPlain{"Subscribe Account Log", 18, 65, &TFut::SubscribeAccountLog},
        TPlain{"UnSubscribe Account Log", 173, 65, &TFut::UnSubscribeAccountLog},
        TPlain{"Subscribe Fills", 18, 96, &TFut::SubscribeFills},
        TPlain{"UnSubscribe Fills", 173, 96, &TFut::UnSubscribeFills},
        TPlain{"Subscribe OpenOrders", 18, 127, &TFut::SubscribeOpenOrders},
        TPlain{"UnSubscribe OpenOrders", 173, 127, &TFut::UnSubscribeOpenOrders},
        TPlain{"Subscribe Account Balance", 18, 158, &TFut::SubscribeAccountBalanceAndMargins},
        TPlain{"UnSubscribe Account Balance", 173, 158, &TFut::UnSubscribeAccountBalanceAndMargins},
        TPlain{"Subscribe Notifications", 18, 188, &TFut::SubscribeNotifications},
        TPlain{"UnSubscribe Notifications", 173, 188, &TFut::UnSubscribeNotifications}}) {
    addPlain(p, b);
  }

  using TFutRest = TzelHTTP_API_Kraken_Futures_Rest;
  p = AddPage(futures, "tabKrakenFuturesRESTPublic", "REST Public API Futures");
  AddButton(p, "Get Fee Schedules", 11, 21,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetFeeSchedules(); }); });
  AddButton(p, "Get OrderBook", 11, 52, [this, restPair] {
    RunFuturesREST([s = restPair()](TFutRest& r) { return r.GetOrderBook(s); });
  });
  AddButton(p, "Get Tickers", 11, 83, [this] { RunFuturesREST([](TFutRest& r) { return r.GetTickers(); }); });
  AddButton(p, "Get Instruments", 11, 114,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetInstruments(); }); });
  AddButton(p, "Get History", 11, 145, [this, restPair] {
    RunFuturesREST([s = restPair()](TFutRest& r) { return r.GetHistory(s, ""); });
  });

  p = AddPage(futures, "tabKrakenFuturesRESTPrivate", "REST Private API Futures");
  AddButton(p, "Get Notifications", 19, 29,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetNotifications(); }); });
  AddButton(p, "Get OpenPositions", 197, 29,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetOpenPositions(); }); });
  AddButton(p, "Get Accounts", 19, 60,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetAccounts(); }); });
  AddButton(p, "Get OpenOrders", 197, 60,
            [this] { RunFuturesREST([](TFutRest& r) { return r.GetOpenOrders(); }); });
  // The start is fixed at click time, 720 hours before the click in local time, not when the
  // request runs.
  AddButton(p, "Get Historical Orders", 19, 91, [this] {
    RunFuturesREST(
        [since = LocalHoursAgo(720)](TFutRest& r) { return r.GetHistoricalOrders(since, {}, "desc", ""); });
  });
  AddButton(p, "Get Fills", 197, 91, [this] { RunFuturesREST([](TFutRest& r) { return r.GetFills(""); }); });
  AddButton(p, "Get Historical Triggers", 19, 122, [this] {
    RunFuturesREST(
        [since = LocalHoursAgo(720)](TFutRest& r) { return r.GetHistoricalTriggers(since, {}, "desc", ""); });
  });
  AddButton(p, "Get Historical Executions", 19, 153, [this] {
    RunFuturesREST([since = LocalHoursAgo(720)](TFutRest& r) {
      return r.GetHistoricalExecutions(since, {}, "desc", "");
    });
  });
  AddButton(p, "Cancel All Orders", 394, 163, [this, restPair] {
    RunFuturesREST([s = restPair()](TFutRest& r) { return r.CancelAllOrders(s); });
  });
  AddLabel(p, "Side", 394, 32);
  cboKrakenFuturesMarketOrderSide =
      AddCombo(p, "cboKrakenFuturesMarketOrderSide", {"Buy", "Sell"}, 394, 48, 73);
  AddLabel(p, "Size", 473, 32);
  txtKrakenFuturesMarketOrderSize = AddEdit(p, "txtKrakenFuturesMarketOrderSize", "1", 473, 48, 40);
  // Side and size are parsed on the GUI thread before queuing, so bad input shows an error box and
  // nothing is queued; a size of "1.5" fails the digit check.
  AddButton(
      p, "Market Order", 519, 46,
      [this, restPair] {
        try {
          // Index 0 is "Buy", matching the combo's item order.
          const auto side = cboKrakenFuturesMarketOrderSide->currentIndex() == 0 ? kosfBuy : kosfSell;
          const int size = StrToIntStrict(txtKrakenFuturesMarketOrderSize->text());
          RunFuturesREST(
              [side, s = restPair(), size](TFutRest& r) { return r.SendMarketOrder(side, s, size); });
        } catch (const EzelConvertError& e) {
          ShowError(Q(e.what()));
        }
      },
      111, 25);
  AddLabel(p, "Side", 394, 96);
  cboKrakenFuturesLimitOrderSide =
      AddCombo(p, "cboKrakenFuturesLimitOrderSide", {"Buy", "Sell"}, 394, 112, 73);
  AddLabel(p, "Size", 473, 96);
  txtKrakenFuturesLimitOrderSize = AddEdit(p, "txtKrakenFuturesLimitOrderSize", "1", 473, 112, 40);
  AddLabel(p, "Limit Price", 519, 96);
  txtKrakenFuturesLimitOrderPrice = AddEdit(p, "txtKrakenFuturesLimitOrderPrice", "10000.00", 519, 112, 131);
  AddButton(
      p, "Limit Order", 656, 110,
      [this, restPair] {
        // Same as the market order plus a price: "10,000.00" reads 10000 and "abc" shows an error
        // box before anything is queued.
        try {
          const auto side = cboKrakenFuturesLimitOrderSide->currentIndex() == 0 ? kosfBuy : kosfSell;
          const int size = StrToIntStrict(txtKrakenFuturesLimitOrderSize->text());
          const double price = StrToFloatDot(txtKrakenFuturesLimitOrderPrice->text());
          RunFuturesREST([side, s = restPair(), size, price](TFutRest& r) {
            return r.SendLimitOrder(side, s, size, price);
          });
        } catch (const EzelConvertError& e) {
          ShowError(Q(e.what()));
        }
      },
      111, 25);
}

// ---- Events

void TfrmWebSocketClient::WireClientEvents() {
  // These handlers append with AppendLog directly, unlike the REST-side handlers below, which go
  // through LogFromAnyThread.
  WSClient.OnConnect = [this](TzelWSConnection*) { AppendLog("#connected"); };
  WSClient.OnDisconnect = [this](TzelWSConnection*, int) { AppendLog("#disconnected"); };
  WSClient.OnError = [this](TzelWSConnection*, const std::string& aError) {
    AppendLog(Q("#error: " + aError));
  };
  WSClient.OnException = [this](TzelWSConnection*, const std::exception& E) {
    AppendLog(Q(std::string("#exception: ") + E.what()));
  };
  WSClient.OnMessage = [this](TzelWSConnection*, std::string_view aText) {
    // Decoded as UTF-8 with the view's explicit length, so the text need not be null-terminated.
    AppendLog(QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())));
  };
}

void TfrmWebSocketClient::WireKrakenEvents() {
  // Spot.
  KRAKEN.OnConnect = [this](TzelWSConnection*) { AppendLog("#connected"); };
  KRAKEN.OnDisconnect = [this](TzelWSConnection*, int) { AppendLog("#disconnected"); };
  // With a component attached the client's errors reach the component.
  KRAKEN.OnError = [this](TzelWSConnection*, const std::string& aError) {
    AppendLog(Q("#error: " + aError));
  };
  KRAKEN.OnException = [this](TzelWSConnection*, const std::exception& E) {
    AppendLog(Q(std::string("#exception: ") + E.what()));
  };
  KRAKEN.OnKrakenConnect = [this](TzelWS_API_Kraken&, const std::string&, const std::string&,
                                  const std::string&) { AppendLog("#connected to KRAKEN server"); };
  KRAKEN.OnKrakenSystemStatus = [this](TzelWS_API_Kraken&, const std::string&, const std::string& aStatus,
                                       const std::string&) { AppendLog(Q("#system status: " + aStatus)); };
  KRAKEN.OnKrakenSubscribed = [this](TzelWS_API_Kraken&, std::int32_t, const std::string& aPair,
                                     const std::string& aSubscription, const std::string& aChannelName,
                                     std::int32_t) {
    AppendLog(Q("#subscribed: " + aSubscription + " " + aPair + " " + aChannelName));
  };
  KRAKEN.OnKrakenUnSubscribed = [this](TzelWS_API_Kraken&, std::int32_t, const std::string& aPair,
                                       const std::string& aSubscription, std::int32_t) {
    AppendLog(Q("#unsubscribed: " + aSubscription + " " + aPair));
  };
  KRAKEN.OnKrakenSubscriptionError = [this](TzelWS_API_Kraken&, const std::string& aErrorMessage,
                                            const std::string&, const std::string&, std::int32_t) {
    AppendLog(Q("#subscription error: " + aErrorMessage));
  };
  KRAKEN.OnKrakenData = [this](TzelWS_API_Kraken_Base&, std::string_view aData) {
    AppendLog(QString::fromUtf8(aData.data(), static_cast<qsizetype>(aData.size())));
  };
  // Raised on the thread of the REST call (the request thread).
  KRAKEN.OnKrakenHTTPException = [this](TzelWS_API_Kraken_Base&, const EzelException& E) {
    // Goes through LogFromAnyThread because AppendLog may only run on the window's thread.
    LogFromAnyThread(std::string("#HTTP Exception: ") + E.what());
  };

  // Futures.
  KRAKEN_FUTURES.OnConnect = [this](TzelWSConnection*) { AppendLog("#connected"); };
  KRAKEN_FUTURES.OnDisconnect = [this](TzelWSConnection*, int) { AppendLog("#disconnected"); };
  // The futures component copies the spot handlers' std::function objects, so these lines must
  // follow their assignment above.
  KRAKEN_FUTURES.OnError = KRAKEN.OnError;
  KRAKEN_FUTURES.OnException = KRAKEN.OnException;
  KRAKEN_FUTURES.OnKrakenFuturesConnect = [this](TzelWS_API_Kraken_Futures&, const std::string&) {
    AppendLog("#connected Kraken Futures");
  };
  KRAKEN_FUTURES.OnKrakenFuturesSubscribed = [this](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                                    const std::string& aProductId) {
    AppendLog(Q("#subscribed: " + aFeed + " " + aProductId));
  };
  KRAKEN_FUTURES.OnKrakenFuturesUnSubscribed = [this](TzelWS_API_Kraken_Futures&, const std::string& aFeed,
                                                      const std::string& aProductId) {
    AppendLog(Q("#unsubscribed: " + aFeed + " " + aProductId));
  };
  // Raised on the request thread too (a private request without a challenge).
  KRAKEN_FUTURES.OnKrakenFuturesError = [this](TzelWS_API_Kraken_Futures&, const std::string& aError) {
    LogFromAnyThread("#error: " + aError);
  };
  // Copies the spot data handler, so both components log data the same way.
  KRAKEN_FUTURES.OnKrakenData = KRAKEN.OnKrakenData;
  KRAKEN_FUTURES.OnKrakenHTTPException = [this](TzelWS_API_Kraken_Base&, const EzelException& E) {
    LogFromAnyThread(std::string("#exception: ") + E.what());
  };
}

// ---- Page switching and set-up

bool TfrmWebSocketClient::StocksShown() const {
  return PageControlKraken->currentWidget() == tabKrakenStocks;
}

void TfrmWebSocketClient::tabKrakenStocksShow() {
  // Switching pages resets both symbol edits to the market's default and reattaches the client,
  // discarding what was typed there.
  txtKrakenPair->setText("XBT/USD");
  txtKrakenRESTPair->setText("XBTUSD");
  SetupKrakenStocks();
}

void TfrmWebSocketClient::tabKrakenFuturesShow() {
  txtKrakenPair->setText("PI_XBTUSD");
  txtKrakenRESTPair->setText("PI_XBTUSD");
  SetupKrakenFutures();
}

void TfrmWebSocketClient::chkKrakenFuturesDemoClick() {
  const bool demo = chkKrakenFuturesDemo->isChecked();
  {
    std::lock_guard<std::mutex> guard(FKrakenLock);  // short: see the header comment
    KRAKEN_FUTURES.Kraken().Demo = demo;
  }
  // Read without the lock, as in the set-up paths below.
  const TzelWSKrakenFutures_Options& options = KRAKEN_FUTURES.Kraken();
  // Shows in the host edit the host of the URL the Demo flag now selects.
  txtHost->setText(Q(HostOf(demo ? options.DemoURL : options.URL)));
}

void TfrmWebSocketClient::DetachAPIs() {
  // Both are detached before either is attached, so the set-up paths leave one component on the
  // client at a time.
  KRAKEN.SetClient(nullptr);
  KRAKEN_FUTURES.SetClient(nullptr);
}

void TfrmWebSocketClient::SetupKrakenStocks() {
  // Attaching takes the endpoint, which reads the settings the GUI thread
  // alone writes: no lock is needed for it.
  DetachAPIs();
  KRAKEN.SetClient(&WSClient);
  {
    std::lock_guard<std::mutex> guard(FKrakenLock);  // short: see the header comment
    // Copies the current key and secret, since the textChanged handlers only ran while the fields
    // were edited.
    KRAKEN.Kraken().ApiKey = Std(txtKrakenApiKey->text());
    KRAKEN.Kraken().ApiSecret = Std(txtKrakenApiSecret->text());
  }
  txtParameters->setText("/");
  RefreshPanelFromClient();
}

void TfrmWebSocketClient::SetupKrakenFutures() {
  DetachAPIs();
  KRAKEN_FUTURES.SetClient(&WSClient);
  {
    std::lock_guard<std::mutex> guard(FKrakenLock);  // short: see the header comment
    KRAKEN_FUTURES.Kraken().ApiKey = Std(txtKrakenApiKey->text());
    KRAKEN_FUTURES.Kraken().ApiSecret = Std(txtKrakenApiSecret->text());
  }
  txtParameters->setText("/");
  // The edit ends up showing the client's own parameters once the futures component is attached,
  // not "/".
  RefreshPanelFromClient();
  txtParameters->setText(Q(WSClient.Options.Parameters()));
}

void TfrmWebSocketClient::RefreshPanelFromClient() {
  // Copies client settings into the panel, the reverse of btnStartClick for host, port, TLS and
  // the WebSocket box.
  txtHost->setText(Q(WSClient.Host));
  txtPort->setText(QString::number(WSClient.Port));
  chkTLS->setChecked(WSClient.TLS);
  chkOverWebSocket->setChecked(WSClient.Specifications().RFC6455);
}

// ---- Start and Stop

void TfrmWebSocketClient::btnStartClick() {
  // Every panel field is copied into the client before connecting; a parse or connect error shows
  // an error box, returns early and leaves the panel enabled.
  try {
    WSClient.Host = Std(txtHost->text());
    WSClient.Port = StrToIntStrict(txtPort->text());
    WSClient.Options.SetParameters(Std(txtParameters->text()));
    WSClient.TLS = chkTLS->isChecked();
    WSClient.Specifications().RFC6455 = chkOverWebSocket->isChecked();
    WSClient.Proxy.Enabled = chkProxy->isChecked();
    WSClient.Proxy.Username = Std(txtProxyUsername->text());
    WSClient.Proxy.Password = Std(txtProxyPassword->text());
    WSClient.Proxy.Host = Std(txtProxyHost->text());
    // An empty proxy port keeps the previous one, at first 8080 from the constructor.
    if (!txtProxyPort->text().isEmpty()) WSClient.Proxy.Port = StrToIntStrict(txtProxyPort->text());
    WSClient.Extensions.PerMessage_Deflate.Enabled = chkCompressed->isChecked();
    // Runs after the host edit was copied, so the Kraken page's host choice overrides what the
    // edit says.
    PrepareActivePage();
    WSClient.SetActive(true);
  } catch (const std::exception& e) {
    ShowError(Q(e.what()));
    return;
  }
  // The panel is locked only if activation left the client active.
  if (WSClient.Active()) pnlClientOptions->setEnabled(false);
}

void TfrmWebSocketClient::btnStopClick() {
  WSClient.SetActive(false);
  // Re-enabled only once the client really reports inactive.
  if (!WSClient.Active()) pnlClientOptions->setEnabled(true);
}

void TfrmWebSocketClient::PrepareActivePage() {
  if (PageControl1->currentWidget() == tabKRAKEN) PrepareKrakenHost();
}

void TfrmWebSocketClient::PrepareKrakenHost() {
  // Stocks: beta host when Beta is set, else the authenticated host when an API key is typed, else
  // the edit's host stays. Futures: demo or live host by the Demo flag.
  if (StocksShown()) {
    const TzelWSKraken_Options& options = KRAKEN.Kraken();
    if (options.Beta) {
      WSClient.Host = HostOf(options.BetaURL);
    } else if (!txtKrakenApiKey->text().isEmpty()) {
      WSClient.Host = HostOf(options.AuthURL);
    }
  } else {
    const TzelWSKrakenFutures_Options& options = KRAKEN_FUTURES.Kraken();
    WSClient.Host = HostOf(options.Demo ? options.DemoURL : options.URL);
  }
}

void TfrmWebSocketClient::ShowError(const QString& aMessage) {
  // FLastError keeps the text after the box is gone; open() shows it window-modal without
  // blocking, and WA_DeleteOnClose frees it when dismissed.
  FLastError = aMessage;
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), aMessage, QMessageBox::Ok, this);
  box->setObjectName("errorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// ---- Log

void TfrmWebSocketClient::AppendLog(const QString& aText) {
  // Lines are batched: only the first append after a flush queues a zero-delay timer, so a burst
  // of messages costs one appendPlainText. Call it on the window's thread only; other threads use
  // LogFromAnyThread.
  FPendingLog.append(aText);
  if (!FFlushQueued) {
    FFlushQueued = true;
    QTimer::singleShot(0, this, [this] { FlushLog(); });
  }
}

void TfrmWebSocketClient::FlushLog() {
  // Cleared first, so an append made after this point queues a new flush.
  FFlushQueued = false;
  if (FPendingLog.isEmpty()) return;
  // The newest kMaxLogLines at most: older ones would be dropped at once.
  if (FPendingLog.size() > kMaxLogLines)
    FPendingLog.erase(FPendingLog.begin(), FPendingLog.end() - kMaxLogLines);
  // One append per batch; an entry with line breaks of its own becomes several blocks.
  memoLog->appendPlainText(FPendingLog.join('\n'));
  FPendingLog.clear();
}

QStringList TfrmWebSocketClient::LogLines() {
  // Flushes first so pending lines are included; an empty document gives an empty list rather than
  // one empty line from split.
  FlushLog();
  if (memoLog->document()->isEmpty()) return {};
  return memoLog->toPlainText().split('\n');
}

// Matches whole lines exactly, after a flush.
bool TfrmWebSocketClient::LogHasLine(const QString& aLine) { return LogLines().contains(aLine); }

void TfrmWebSocketClient::LogFromAnyThread(const std::string& aText) {
  // Converted on the calling thread; the queued call has the window as context, so it is dropped
  // if the window is destroyed first.
  QString text = Q(aText);
  if (QThread::currentThread() == thread()) {
    AppendLog(text);
  } else {
    QMetaObject::invokeMethod(
        this, [this, text] { AppendLog(text); }, Qt::QueuedConnection);
  }
}

// ---- Requests

void TfrmWebSocketClient::RunWS(std::function<void()> aCall) {
  // Without FKrakenLock: a private request's token fetch takes it only to
  // copy the settings (TzelWindowKraken).
  FRequests.Run([this, call = std::move(aCall)] {
    // Any std::exception from the call is logged instead of leaving the request thread.
    try {
      call();
    } catch (const std::exception& e) {
      LogFromAnyThread(std::string("#exception: ") + e.what());
    }
  });
}

void TfrmWebSocketClient::RunFuturesWS(std::function<void()> aCall) {
  FRequests.Run([this, call = std::move(aCall)] {
    try {
      // Unlike RunWS this holds FKrakenLock for the whole call, while the component's socket
      // writes wait until it is released.
      KRAKEN_FUTURES.RunHeldBack(FKrakenLock, call);
    } catch (const std::exception& e) {
      LogFromAnyThread(std::string("#exception: ") + e.what());
    }
  });
}

void TfrmWebSocketClient::RunSpotREST(std::function<std::string(TzelHTTP_API_Kraken_Rest&)> aCall) {
  FRequests.Run([this, call = std::move(aCall)] {
    // On an exception result stays empty and is still logged after the exception line.
    std::string result;
    try {
      TzelHTTP_API_Kraken_Rest* rest = nullptr;
      {
        // Only the REST object lookup runs under the lock; the HTTP call runs unlocked, so editing
        // the key fields is not held up by a slow request.
        std::lock_guard<std::mutex> guard(FKrakenLock);
        rest = &KRAKEN.REST_API();
      }
      result = call(*rest);
    } catch (const std::exception& e) {
      LogFromAnyThread(std::string("#HTTP Exception: ") + e.what());
    }
    LogFromAnyThread(result);
  });
}

void TfrmWebSocketClient::RunFuturesREST(
    std::function<std::string(TzelHTTP_API_Kraken_Futures_Rest&)> aCall) {
  FRequests.Run([this, call = std::move(aCall)] {
    std::string result;
    try {
      TzelHTTP_API_Kraken_Futures_Rest* rest = nullptr;
      {
        // As in RunSpotREST, only the lookup is locked and the HTTP call runs without FKrakenLock.
        std::lock_guard<std::mutex> guard(FKrakenLock);
        rest = &KRAKEN_FUTURES.REST_API();
      }
      result = call(*rest);
    } catch (const std::exception& e) {
      LogFromAnyThread(std::string("#exception: ") + e.what());
    }
    LogFromAnyThread(result);
  });
}

}  // namespace zel::demo
