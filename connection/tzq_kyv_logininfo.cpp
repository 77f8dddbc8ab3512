/*
 * Builds what a login sends: the account's joined callsign and city texts, the dynamic passwords
 * with their overrides, and the CT login line. BuildLine writes the tagged items in a fixed order,
 * converts the texts with the link's converter and cuts some of them to byte limits. When
 * extension flags are given it adds CEF, and when the UTF-8 flag is set it also adds the U8TF
 * block from BuildUtf8LoginBlock. The sent line and the logged line differ only in the password
 * that BuildLine is told to mask.
 */
#include "connection/tzq_kyv_logininfo.h"

#include "common/tzq_kyv_exception.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_types.h"

namespace {

// Trims both sides and puts the separator in only when both are non-empty after the trim. "AB1CD "
// and " John" give "AB1CD, John"; "AB1CD" and "  " give "AB1CD".
std::u16string JoinNonEmpty(const std::u16string& aLeft, const std::u16string& aSep,
                            const std::u16string& aRight) {
  const std::u16string l = TrimUnicode(aLeft);
  const std::u16string r = TrimUnicode(aRight);
  if (!l.empty() && !r.empty()) return l + aSep + r;
  return l + r;
}

// The return after the switch covers a value outside the three enumerators, which is then sent as
// a PC client.
char ClientTypeDigit(TKyvClientType aType) {
  switch (aType) {
    case clt_CROSSLINK:
      return '0';
    case clt_GATEWAY:
      return '1';
    case clt_PC:
      return '2';
  }
  return '2';
}

std::string DecimalBytes(int32_t aValue) { return std::to_string(aValue); }

std::string BuildLine(int32_t aClientVersion, const TKyvLoginInfo& aInfo,
                      const std::u16string& aNetworkName, const TAnsiUnicodeConverter& aConv,
                      int32_t aExtFlags, bool aMaskPassword) {
  // An empty password stays empty in the masked line too, so the log still shows that no password
  // was sent.
  const std::u16string password =
      aMaskPassword && !aInfo.PasswordToConnect.empty() ? std::u16string(KyvLoginPasswordMask)
                                                         : aInfo.PasswordToConnect;
  const std::u16string bandChannel = aInfo.BandChannel();
  std::string s = "CT:";
  s += MakeTag("VX", DecimalBytes(aClientVersion));
  s += MakeTag("EA", aConv.UnicodeToAnsi(aInfo.li_EMailAddress()));
  s += MakeTag("PW", aConv.UnicodeToAnsi(password));
  s += MakeTag("ON", aConv.UnicodeToAnsi(aInfo.li_CallsignOpname()));
  s += MakeTagChar("CL", ClientTypeDigit(aInfo.li_ClientType()));
  // The numbers are the limits handed to UnicodeToAnsiLimited for the band, description, city and
  // network items. The e-mail, password, name and country items are not cut.
  s += MakeTag("BC", UnicodeToAnsiLimited(aConv, 22, TrimUnicode(bandChannel)));
  s += MakeTag("DS", UnicodeToAnsiLimited(aConv, 50, TrimUnicode(aInfo.Description())));
  s += MakeTag("NN", aConv.UnicodeToAnsi(aInfo.Country()));
  s += MakeTag("CT", UnicodeToAnsiLimited(aConv, 43, TrimUnicode(aInfo.CityCityPart())));
  s += MakeTag("NT", UnicodeToAnsiLimited(aConv, 20, TrimUnicode(aNetworkName)));
  // With no extension flags the line has neither CEF nor U8TF. KyvExtFlagUtf8 is the same bit as
  // KYV_EXT_UNICODE, so asking for Unicode on the link adds the U8TF block.
  if (aExtFlags != 0) {
    s += MakeTag("CEF", DecimalBytes(aExtFlags));
    if ((aExtFlags & KyvExtFlagUtf8) != 0) {
      s += MakeTag("U8TF", BuildUtf8LoginBlock(aInfo.li_ClientType(), aInfo.li_EMailAddress(),
                                               aInfo.li_CallsignOpname(), password, bandChannel,
                                               aInfo.Description(), aInfo.CityCityPart(),
                                               aInfo.Country(), aNetworkName));
    }
  }
  s += "\r\n";
  return s;
}

}  // namespace

void SetAccountDefaults(TKyvAccount& aAccount) {
  for (std::u16string* t :
       {&aAccount.acc_Callsign, &aAccount.OperatorName, &aAccount.EMailAddress, &aAccount.City,
        &aAccount.CityPart, &aAccount.Country, &aAccount.PasswordStatic, &aAccount.PasswordDynamic,
        &aAccount.Description, &aAccount.BandChannel}) {
    t->clear();
  }
  aAccount.CharsetName = u"ASCII";
  aAccount.ClientType = clt_PC;
  aAccount.acc_InvalidStaticPasswordScript.clear();
}

// The joined texts are built here and in SetValuesForCheckingMainServer and nowhere else.
// SetPasswordStatic changes none of them.
TKyvLoginInfo::TKyvLoginInfo(const TKyvAccount& aAccount) : f_Account(aAccount) {
  BuildJoinedTexts();
}

TKyvLoginInfo TKyvLoginInfo::CreateAsCopy(const TKyvLoginInfo& aLoginInfo) {
  return TKyvLoginInfo(aLoginInfo.f_Account);
}

void TKyvLoginInfo::BuildJoinedTexts() {
  f_CallsignOpname = JoinNonEmpty(f_Account.acc_Callsign, u", ", f_Account.OperatorName);
  f_CityCityPart = JoinNonEmpty(f_Account.City, u" - ", f_Account.CityPart);
}

// The overrides of the dynamic passwords and the fields of the dynamic-password server are left as
// they were.
void TKyvLoginInfo::SetValuesForCheckingMainServer() {
  SetAccountDefaults(f_Account);
  BuildJoinedTexts();
  PasswordToConnect.clear();
}

std::u16string TKyvLoginInfo::BandChannel() const {
  switch (f_Account.ClientType) {
    case clt_CROSSLINK:
      return u"Crosslink";
    case clt_PC:
      return u"PC Only";
    case clt_GATEWAY:
      return f_Account.BandChannel;
  }
  // Reached only for a client type outside the three enumerators.
  throw EKyvError("Unknown Account.ClientType");
}

// An empty override counts as none, so setting it to empty brings back the account's dynamic
// password.
std::u16string TKyvLoginInfo::PassDynEMail() const {
  return f_PassDynEMail.empty() ? f_Account.PasswordDynamic : f_PassDynEMail;
}

std::u16string TKyvLoginInfo::PassDynServ() const {
  return f_PassDynServ.empty() ? f_Account.PasswordDynamic : f_PassDynServ;
}

std::string BuildLoginLine(int32_t aClientVersion, const TKyvLoginInfo& aLoginInfo,
                           const std::u16string& aNetworkName,
                           const TAnsiUnicodeConverter& aConverter, int32_t aExtFlags) {
  return BuildLine(aClientVersion, aLoginInfo, aNetworkName, aConverter, aExtFlags, false);
}

std::string BuildLoginLineForLog(int32_t aClientVersion, const TKyvLoginInfo& aLoginInfo,
                                 const std::u16string& aNetworkName,
                                 const TAnsiUnicodeConverter& aConverter, int32_t aExtFlags) {
  return BuildLine(aClientVersion, aLoginInfo, aNetworkName, aConverter, aExtFlags, true);
}

// A client-type digit comes first, then eight fields tagged '0' to '7' through MakeUtf8LenTag. The
// e-mail and the password go untrimmed; the other fields pass through TrimTruncate with limits 64,
// 40, 80, 80, 64 and 32. The tags put the country before the city, the reverse of the parameter
// order.
std::string BuildUtf8LoginBlock(TKyvClientType aClientType, const std::u16string& aEMail,
                                const std::u16string& aCallsignOpname,
                                const std::u16string& aPassword,
                                const std::u16string& aBandChannel,
                                const std::u16string& aDescription,
                                const std::u16string& aCityCityPart,
                                const std::u16string& aCountry,
                                const std::u16string& aNetwork) {
  std::string s(1, ClientTypeDigit(aClientType));
  s += MakeUtf8LenTag('0', aEMail);
  s += MakeUtf8LenTag('1', aPassword);
  s += MakeUtf8LenTag('2', TrimTruncate(aCallsignOpname, 64));
  s += MakeUtf8LenTag('3', TrimTruncate(aBandChannel, 40));
  s += MakeUtf8LenTag('4', TrimTruncate(aDescription, 80));
  s += MakeUtf8LenTag('5', TrimTruncate(aCountry, 80));
  s += MakeUtf8LenTag('6', TrimTruncate(aCityCityPart, 64));
  s += MakeUtf8LenTag('7', TrimTruncate(aNetwork, 32));
  return s;
}
