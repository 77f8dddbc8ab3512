// The command words of the program and the flags that steer its start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum TRunnerCommand : uint8_t {
  rrc_DEBUG,
  rrc_HELP,
  rrc_PIDFILENAME,
  rrc_DAEMON,
  rrc_STOP,
  rrc_DELETEPIDFILE,
  rrc_REOPENLOG,
  rrc_LOGFILENAME,
  rrc_SETAUTHPASS,
  rrc_SETMANAGER,
  rrc_RADIO,
  rrc_DOWN,
  rrc_SERVERID,
  rrc_AUDIO,
  rrc_AUDIOCFG,
  rrc_CHKINPUT,
  rrc_REGISTER,
  rrc_DYNPASS,
  rrc_CHKRATE,
  rrc_CHKRATECFG,
  rrc_NOSTDOUT,
  rrc_AUDIOLVL
};

enum : uint32_t {
  rcf_COLON_VALUE = 0x1,
  rcf_READ_CONFIG = 0x2,
  rcf_LIGHT = 0x4,
  rcf_NO_AUDIO = 0x8,
  rcf_LOG_FILE = 0x10,
  rcf_NEED_ARG2 = 0x20,
  rcf_NO_MANAGER = 0x40,
  rcf_NO_ABORT_TEXT = 0x80,
  rcf_NO_HOURS = 0x100,
  rcf_SKIP_SERVER = 0x200,
  rcf_NEED_ARG3 = 0x400,
  rcf_CONFIG_ARG2 = 0x800,
  rcf_CONFIG_ARG3 = 0x1000,
  rcf_SKIP_MANAGER = 0x2000,
  rcf_SKIP_INTERNET = 0x4000,
  rcf_SKIP_WRITE_TEST = 0x8000,
  rcf_NEED_MANAGER = 0x10000,
  rcf_CONFIG_ARG4 = 0x20000,
  rcf_NO_DTMF = 0x40000,
  rcf_NO_AGC = 0x80000,
  rcf_NO_HPF = 0x100000,
  rcf_CHECK_AUTH = 0x4000000
};

struct TCommandRecord {
  const char16_t* Name;
  TRunnerCommand Cmd;
  uint32_t Flags;
};

// The table in search order (the order decides the colon form).
const std::vector<TCommandRecord>& CommandTable();

struct TFoundCommand {
  TRunnerCommand Command = rrc_DEBUG;
  uint32_t Flags = 0;
  std::u16string RunCommand;
  std::u16string Value;
};

// False when aArg1 names no command (aFound then holds the last row). A
// required argument that is missing turns the command into HELP.
bool FindCommand(const std::u16string& aArg1, const std::u16string& aArg2, const std::u16string& aArg3,
                 TFoundCommand& aFound);

// Engine flags (mf_...) of a row's flags.
int32_t EngineFlagsOf(uint32_t aFlags);

// The help text, one entry a line; its examples name the system's serial
// ports, and the daemon form adds the daemon's commands.
std::vector<std::u16string> CommandsHelpLines(bool aDaemon);
