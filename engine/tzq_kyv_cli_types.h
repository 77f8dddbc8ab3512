// Small stateless helpers of the client: the log texts of links, extensions,
// clients and server checks. The client-array operations and the no-sound id
// list live with the list records; the block level with the meter.
#pragma once

#include <cstdint>
#include <string>

#include "audio/tzq_kyv_meter.h"  // PcmBlockLevel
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
