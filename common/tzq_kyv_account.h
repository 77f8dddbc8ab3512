// The station's account as the [Auth] section gives it. It lives beside the
// login record because every link that logs in (network server, main-server
// check, system manager) carries a copy of it.
#pragma once

#include <string>

#include "common/tzq_kyv_types.h"

// Holds the account passwords: never print PasswordStatic or PasswordDynamic
// in the clear.
struct TKyvAccount {
  std::u16string acc_Callsign;
  std::u16string OperatorName;
  std::u16string EMailAddress;
  std::u16string City;
  std::u16string CityPart;
  std::u16string Country;
  std::u16string PasswordStatic;
  std::u16string PasswordDynamic;
  std::u16string Description;
  std::u16string BandChannel;
  std::u16string CharsetName;
  TKyvClientType ClientType = clt_CROSSLINK;
  std::u16string acc_InvalidStaticPasswordScript;
};
