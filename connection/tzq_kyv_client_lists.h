// The lists that the server keeps the client informed of: the clients of the
// current network and the moderation lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_kyv_classes.h"

struct TKyvClientRec {
  std::string cr_ClientID;       // the server's id of the client
  std::u16string cr_ClientIDU;   // the same id widened byte for byte
  std::u16string CallsignOpname;
  std::u16string Country;
  std::u16string CityCityPart;
  std::u16string BandChannel;    // or "Crosslink" / "PC Only"
  std::u16string Description;
  TKyvVisibleStatus Status = vs_Available;
  bool Muted = false;            // muted by an administrator
  bool cr_ListenOnly = false;
  TKyvClientType ClientType = clt_CROSSLINK;
  bool cr_Unicode = false;       // its texts in length-prefixed lines are UTF-8
};

// In the server's order; voice messages and transmit approvals address it
// 1-based on the wire.
using TKyvClientsArray = std::vector<TKyvClientRec>;

struct TKyvBlockMuteRec {
  std::u16string ByAdmin;
  std::u16string Country;
  std::u16string CityCityPart;
  std::u16string BandChannel;
  std::u16string CallsignOpname;
  std::string ClientID;
  TKyvClientType ClientType = clt_CROSSLINK;
};
using TKyvBlockMuteArray = std::vector<TKyvBlockMuteRec>;

struct TKyvAdminRec {
  std::u16string Country;
  std::u16string CityCityPart;
  std::u16string BandChannel;
  std::u16string CallsignOpname;
  std::string ClientID;
  TKyvClientType ClientType = clt_CROSSLINK;
};
using TKyvAdminsArray = std::vector<TKyvAdminRec>;

struct TKyvRightRec {
  bool Mark = false;
  std::u16string Country;
  std::u16string CityCityPart;
  std::u16string BandChannel;
  std::u16string CallsignOpname;
  std::string EMailClientID;  // the e-mail address or client id of the entry
  TKyvClientType ClientType = clt_CROSSLINK;
};
using TKyvRightsArray = std::vector<TKyvRightRec>;

struct TKyvNetworkRec {
  std::u16string NetworkName;
};
using TKyvNetworksArray = std::vector<TKyvNetworkRec>;

using TKyvNoticesArray = std::vector<std::u16string>;
using TKyvModesArray = std::vector<int32_t>;

void CopyClientRec(TKyvClientRec& aDest, const TKyvClientRec& aSource);
void FinalizeClientRec(TKyvClientRec& aRecord);
// Raise Exception "Invalid index" / "Invalid delete count" and leave the
// array unchanged.
void DeleteClientsFromArray(TKyvClientsArray& aArray, int32_t aIndex, int32_t aCount);
void InsertClientIntoArray(TKyvClientsArray& aArray, const TKyvClientRec& aClient, int32_t aIndex);
int32_t FindNetworkIndex(const TKyvNetworksArray& aNetworks, const std::u16string& aName);

// Adds each id line of the file to aList (padded to the key form). A file
// that cannot be opened leaves the list as it was; nothing is reported.
void LoadIdListFile(const std::u16string& aFileName, TKyvSortedAnsiStringList& aList);
