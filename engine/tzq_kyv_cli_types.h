// Small stateless helpers of the client: the log texts of links, extensions,
// clients and server checks; operations on client-list arrays; the level of a
// block of samples; and the reader of the file of client ids whose voice is
// not played.
#pragma once

#include <cstdint>
#include <string>

#include "connection/tzq_kyv_client_lists.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_kyv_classes.h"
#include "foundation/tzq_types.h"

enum TKyvCheckedServerType : uint8_t { kcst_MAIN, kcst_BACKUP };

std::u16string ProtocolInitiatedText(TKyvBackupMode aServerKind, const std::u16string& aAddress,
                                     const std::u16string& aIP, const std::u16string& aNetwork,
                                     int32_t aPort);
std::u16string ProtocolExtensionsText(uint32_t aExtensionFlags, const std::string& aClientID);
std::u16string AccessInformationText(const std::u16string& aText);
// Empties aBuilder first; a line always has seven delimiters.
void ClientLineText(TStringBldU& aBuilder, const TKyvClientRec& aClient, char16_t aDelimiter);
std::u16string CheckServerText(TKyvCheckedServerType aServerType, const std::u16string& aAddress,
                               int32_t aPort, bool aOnline, const std::u16string& aInfo);

void CopyClientRec(TKyvClientRec& aDest, const TKyvClientRec& aSource);
void FinalizeClientRec(TKyvClientRec& aRecord);
// Raise Exception "Invalid index" / "Invalid delete count" and leave the
// array unchanged.
void DeleteClientsFromArray(TKyvClientsArray& aArray, int32_t aIndex, int32_t aCount);
void InsertClientIntoArray(TKyvClientsArray& aArray, const TKyvClientRec& aClient, int32_t aIndex);
int32_t FindNetworkIndex(const TKyvNetworksArray& aNetworks, const std::u16string& aName);

// Twice the RMS of the block, rounded half to even, at most 32767.
int32_t PcmBlockLevel(const int16_t* aSamples, int32_t aCount);

// Adds each id line of the file to aList (padded to the key form). A file
// that cannot be opened leaves the list as it was; nothing is reported.
void LoadIdListFile(const std::u16string& aFileName, TKyvSortedAnsiStringList& aList);
