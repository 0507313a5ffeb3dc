#include "zel/api/zelWSAPI.h"

namespace zel {

TzelWSAPI::~TzelWSAPI() = default;

TzelWSAPI_client::~TzelWSAPI_client() {
  // Events of this component are skipped from now on; then the client lets
  // go of it (and waits for notifications still inside it).
  BeginDestroy();
  if (TzelWSComponent_Client* client = Client()) {
    try {
      client->UnRegisterAPI(this);
    } catch (...) {
      // UnRegisterAPI raises only for a foreign class, never for this one.
    }
  }
}

void TzelWSAPI_client::SetClient(TzelWSComponent_Client* aClient) {
  TzelWSComponent_Client* old = Client();
  if (old == aClient) return;
  if (old) old->UnRegisterAPI(this);
  if (aClient) aClient->RegisterAPI(this);
}

void TzelWSAPI_client::NotifyConnect(const TzelWSConnectionPtr& aConnection) {
  TzelWSComponent_Client* client = Client();
  if (!client || RawMessages) return;
  client->DoAPIConnectBookkeeping();
  TzelWSAPI::NotifyConnect(aConnection);
}

void TzelWSAPI_client::NotifyDisconnect(const TzelWSConnectionPtr& aConnection) {
  TzelWSComponent_Client* client = Client();
  if (!client || RawMessages) return;
  client->DoAPIDisconnectBookkeeping();
  TzelWSAPI::NotifyDisconnect(aConnection);
}

}  // namespace zel
