// The account the protocol tests (and the marker fuzz target) log in with.
#pragma once

#include "common/tzq_kyv_account.h"
#include "connection/tzq_kyv_logininfo.h"

inline TKyvAccount KyvTestAccount() {
  TKyvAccount a;
  SetAccountDefaults(a);
  a.acc_Callsign = u"AB1CD";
  a.EMailAddress = u"a@b.c";
  a.Country = u"Land";
  a.City = u"Town";
  a.CharsetName = u"ISO-8859-1";
  return a;
}
