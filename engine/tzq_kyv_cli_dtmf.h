// DTMF commands a radio user keys in: the command list as the configuration
// writes it ("*21:NET:Second;#9:CONNECT:host:port:Net;..."), its parser and
// the text form of a command for the log. The manager matches the keyed
// tones against this list (tzq_kyv_cli_mngr_dtmf.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

class EInvalidDTMFCommandCode : public Exception {
 public:
  using Exception::Exception;
};

enum TKyvCLIDtmfCommandCode : uint8_t { kcdc_Reset, kcdc_Network, kcdc_Exec, kcdc_Connect };

struct TKyvCLIDtmfCommand {
  TKyvCLIDtmfCommandCode dc_Code = kcdc_Reset;
  std::string dc_DtmfText;  // the digits, upper-cased, 8 bits a character
  std::u16string dc_NetworkName;
  std::u16string dc_Server;
  std::u16string dc_Script;
  int32_t dc_Port = 0;
};
using TKyvCLIDtmfCommands = std::vector<TKyvCLIDtmfCommand>;

// RESET/R/RES, NET/N/NETWORK, EXEC/EXECUTE/E, CONNECT/C/CONN in any ASCII case.
bool ParseDtmfCommandKeyword(const std::u16string& aWord, TKyvCLIDtmfCommandCode& aCode);

// The whole list; an entry that fails a test is skipped, the others stay.
// An entry whose digits contain, or are contained in, the digits of an
// earlier entry is skipped too: it could never be told apart.
TKyvCLIDtmfCommands ParseDtmfCommandsText(const std::u16string& aText);

// "*21:NETWORK:Second", "#9:CONNECT:host:10000:Net", "0:RESET", "5:EXECUTE:s".
std::u16string DtmfCommandText(const TKyvCLIDtmfCommand& aCommand);

// The first command (in list order) whose digits end the keyed digits.
const TKyvCLIDtmfCommand* MatchDtmfCommand(const TKyvCLIDtmfCommands& aCommands, const std::string& aDigits);

// The DTMF command time-out in force: below 0 gives 15 s, 0 gives 1 s,
// above 60 gives 60 s.
int32_t ClampDtmfCommandTimeout(int32_t aSeconds);
