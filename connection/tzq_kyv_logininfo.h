// What one login needs, and the login line that opens every connection to a
// network server.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_account.h"

class TAnsiUnicodeConverter;

// The anonymous account of a main-server check: no texts, ASCII, a PC client.
void SetAccountDefaults(TKyvAccount& aAccount);

// Not locked: each thread that logs in works on a copy of its own.
class TKyvLoginInfo {
 public:
  explicit TKyvLoginInfo(const TKyvAccount& aAccount);
  TKyvLoginInfo(const TKyvLoginInfo&) = delete;
  TKyvLoginInfo& operator=(const TKyvLoginInfo&) = delete;
  TKyvLoginInfo(TKyvLoginInfo&&) = default;
  TKyvLoginInfo& operator=(TKyvLoginInfo&&) = default;

  // Only the account travels: overrides, the password to connect and the
  // server of the dynamic password start empty.
  static TKyvLoginInfo CreateAsCopy(const TKyvLoginInfo& aLoginInfo);

  void SetValuesForCheckingMainServer();

  const TKyvAccount& Account() const { return f_Account; }
  const std::u16string& li_CallsignOpname() const { return f_CallsignOpname; }
  const std::u16string& li_EMailAddress() const { return f_Account.EMailAddress; }
  const std::u16string& CityCityPart() const { return f_CityCityPart; }
  const std::u16string& Country() const { return f_Account.Country; }
  const std::u16string& PasswordStatic() const { return f_Account.PasswordStatic; }
  // A new static password put in while the engine runs.
  void SetPasswordStatic(const std::u16string& aValue) { f_Account.PasswordStatic = aValue; }
  const std::u16string& Description() const { return f_Account.Description; }
  const std::u16string& CharsetName() const { return f_Account.CharsetName; }
  TKyvClientType li_ClientType() const { return f_Account.ClientType; }
  // "Crosslink", "PC Only" or the gateway's band and channel; raises
  // EKyvError "Unknown Account.ClientType" for any other client type.
  std::u16string BandChannel() const;

  // The override, or the account's dynamic password when none is stored.
  std::u16string PassDynEMail() const;
  void SetPassDynEMail(const std::u16string& aValue) { f_PassDynEMail = aValue; }
  std::u16string PassDynServ() const;
  void SetPassDynServ(const std::u16string& aValue) { f_PassDynServ = aValue; }

  std::u16string PasswordToConnect;
  std::u16string li_ServerAddressDynamicPasswordFor;
  int32_t li_ServerPortDymamicPasswordFor = 0;

 private:
  void BuildJoinedTexts();

  TKyvAccount f_Account;
  std::u16string f_PassDynServ;
  std::u16string f_PassDynEMail;
  std::u16string f_CallsignOpname;
  std::u16string f_CityCityPart;
};

// The extension flag that asks for UTF-8 texts and adds the U8TF item.
inline constexpr int32_t KyvExtFlagUtf8 = 8;

// "CT:" and the login items, CR LF at the end.
std::string BuildLoginLine(int32_t aClientVersion, const TKyvLoginInfo& aLoginInfo,
                           const std::u16string& aNetworkName,
                           const TAnsiUnicodeConverter& aConverter, int32_t aExtFlags);
// The same line with the password replaced by KyvLoginPasswordMask in the PW
// item and in the U8TF block: the only form of the line that may reach a log.
std::string BuildLoginLineForLog(int32_t aClientVersion, const TKyvLoginInfo& aLoginInfo,
                                 const std::u16string& aNetworkName,
                                 const TAnsiUnicodeConverter& aConverter, int32_t aExtFlags);
inline constexpr char16_t KyvLoginPasswordMask[] = u"*****";

std::string BuildUtf8LoginBlock(TKyvClientType aClientType, const std::u16string& aEMail,
                                const std::u16string& aCallsignOpname,
                                const std::u16string& aPassword,
                                const std::u16string& aBandChannel,
                                const std::u16string& aDescription,
                                const std::u16string& aCityCityPart,
                                const std::u16string& aCountry,
                                const std::u16string& aNetwork);
