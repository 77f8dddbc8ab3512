// The one-shot password requests of the register and dynpass commands: the
// front end starts one request while the engine does not work, and the
// manager's events report its outcome.
#include "connection/tzq_kyv_logininfo.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_setup.h"

namespace {
void SetAccount(TKyvDynamicPassword& aDp, const TKyvAccount& aAuth) {
  aDp.SetEMail(aAuth.EMailAddress);
  aDp.SetCallsignOpname(AccountCallsignOpname(aAuth));
  aDp.SetBandChannel(AccountBandChannelText(aAuth));
  aDp.SetDescription(aAuth.Description);
  aDp.SetCountry(aAuth.Country);
  aDp.SetCityCityPart(AccountCityCityPart(aAuth));
  aDp.SetAuthCharsetName(aAuth.CharsetName);
  aDp.SetStaticPassword(aAuth.PasswordStatic);
}
}  // namespace

void TKyvManager::GetNewStaticPassword(const TKyvAccount& aAuth) {
  f_DynPass->SetManagerAddress(f_ManagerAddress);
  f_DynPass->SetManagerPort(f_ManagerPort);
  SetAccount(*f_DynPass, aAuth);
  f_DynPass->SetClientVersion(f_Proto->ClientVersion());
  f_DynPass->SetDynPassLatency(f_DynamicPasswordLatency);
  f_DynPass->StartStaticPass();
  if (OnManagerStart) OnManagerStart();
}

void TKyvManager::GetNewDynamicPassword(const TKyvAccount& aAuth, const std::u16string& aServer, int32_t aPort) {
  f_DynPass->SetManagerAddress(f_ManagerAddress);
  f_DynPass->SetManagerPort(f_ManagerPort);
  SetAccount(*f_DynPass, aAuth);
  f_DynPass->SetClientVersion(f_Proto->ClientVersion());
  f_DynPass->SetDynPassLatency(f_DynamicPasswordLatency);
  f_DynPass->Setdp_ServerAddress(aServer);
  f_DynPass->Setdp_ServerPort(aPort);
  f_DynPass->StartDynPass();
  if (OnManagerStart) OnManagerStart();
}
