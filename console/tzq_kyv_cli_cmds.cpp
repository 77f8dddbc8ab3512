/*
 * Maps the first command-line word to a row of a fixed table, giving the command, its flags and
 * the value it carries, then turns a row's flags into engine flags and builds the help text.
 * FindCommand walks CommandTable in order and fills a TFoundCommand; EngineFlagsOf translates that
 * row's flags for the engine. CommandsHelpLines stands apart from the table and adds the daemon's
 * commands only when asked.
 */
#include "console/tzq_kyv_cli_cmds.h"

#include "engine/tzq_kyv_cli_mngr_types.h"
#include "console/tzq_kyv_cli_program_os.h"
#include "foundation/tzq_types.h"

const std::vector<TCommandRecord>& CommandTable() {
  // Built once on the first call, as a function-local static; the last row must stay DEBUG, since
  // FindCommand takes it as the default.
  static const std::vector<TCommandRecord> table{
      {u"CHECKRATE", rrc_CHKRATE, 0xE2E0},
      {u"CHECKRATECONFIG", rrc_CHKRATECFG, 0xEAC2},
      {u"CHECKINPUT", rrc_CHKINPUT, 0x1CEB83},
      {u"AUDIOLEVEL", rrc_AUDIOLVL, 0x1CEB83},
      {u"NOSTDOUT", rrc_NOSTDOUT, 0x4000812},
      {u"DAEMON", rrc_DAEMON, 0x4000812},
      {u"PIDFILENAME", rrc_PIDFILENAME, 0xEACE},
      {u"STOP", rrc_STOP, 0xEACE},
      {u"DELETEPIDFILE", rrc_DELETEPIDFILE, 0xEACE},
      {u"REOPENLOG", rrc_REOPENLOG, 0xEACE},
      {u"SETAUTHPASS", rrc_SETAUTHPASS, 0xF2EC},
      {u"SETMANAGER", rrc_SETMANAGER, 0x2E6EC},
      {u"LOGFILENAME", rrc_LOGFILENAME, 0xEACE},
      {u"REGISTER", rrc_REGISTER, 0x4018A8A},
      {u"DYNPASS", rrc_DYNPASS, 0x401088A},
      {u"RADIO", rrc_RADIO, 0x4},
      {u"DOWN", rrc_DOWN, 0xEA06},
      {u"AUDIO", rrc_AUDIO, 0x40},
      {u"AUDIOCONFIG", rrc_AUDIOCFG, 0x40},
      {u"HELP", rrc_HELP, 0x4},
      {u"SERVERID", rrc_SERVERID, 0x4},
      {u"DEBUG", rrc_DEBUG, 0x4000802}};
  return table;
}

bool FindCommand(const std::u16string& aArg1, const std::u16string& aArg2, const std::u16string& aArg3,
                 TFoundCommand& aFound) {
  // With no match, or an empty first word, the result is this last row, whose value is aArg1
  // itself.
  const TCommandRecord& debug = CommandTable().back();
  aFound.Command = debug.Cmd;
  aFound.Flags = debug.Flags;
  aFound.RunCommand = debug.Name;
  aFound.Value = aArg1;
  // An empty first word counts as found: it runs the default row with an empty value.
  if (aArg1.empty()) return true;
  const std::u16string upper = AsciiUpperCaseW(aArg1);
  // Each row is written into aFound before it is tested, so a search that matches nothing leaves
  // the last row there.
  for (const TCommandRecord& r : CommandTable()) {
    aFound.Command = r.Cmd;
    aFound.Flags = r.Flags;
    aFound.RunCommand = r.Name;
    const std::u16string name = r.Name;
    // The colon form matches on the uppercased text, but the value is cut from the original: for a
    // row "CHECKINPUT" with rcf_COLON_VALUE, "checkinput:COM:x" gives Value "COM:x" (from index
    // 11).
    if ((r.Flags & rcf_COLON_VALUE) != 0 && upper.compare(0, name.size() + 1, name + u":") == 0) {
      aFound.Value = aArg1.substr(name.size() + 1);
      return true;
    }
    aFound.Value = aArg1;
    if (upper == name) {
      // A missing required argument turns the match into a light HELP, while Value still holds
      // aArg1.
      if (((r.Flags & rcf_NEED_ARG2) != 0 && aArg2.empty()) || ((r.Flags & rcf_NEED_ARG3) != 0 && aArg3.empty())) {
        aFound.Command = rrc_HELP;
        aFound.Flags = rcf_LIGHT;
        aFound.RunCommand = u"HELP";
      }
      return true;
    }
  }
  return false;
}

// Only the seven listed rcf bits carry over; every other bit of aFlags is dropped.
int32_t EngineFlagsOf(uint32_t aFlags) {
  int32_t f = 0;
  if (aFlags & rcf_NO_AUDIO) f |= mf_NO_AUDIO;
  if (aFlags & rcf_NO_MANAGER) f |= mf_NO_MANAGER;
  if (aFlags & rcf_NO_ABORT_TEXT) f |= mf_NO_ABORT_TEXT;
  if (aFlags & rcf_NO_HOURS) f |= mf_NO_HOURS;
  if (aFlags & rcf_NO_DTMF) f |= mf_NO_DTMF;
  if (aFlags & rcf_NO_AGC) f |= mf_NO_AGC;
  if (aFlags & rcf_NO_HPF) f |= mf_NO_HPF;
  return f;
}

std::vector<std::u16string> CommandsHelpLines(bool aDaemon) {
  std::vector<std::u16string> l{
      u" help - this help",
      u" audio - list of supported audio devices",
      u" audioconfig - list of supported audio devices; for configuration file",
      u" audiolevel [configfilename] - check audio system perfomance with settings from configuration file",
      u" radio - list of supported interfaces for radio",
      u" checkrate audiodevicename - check samplerates for certain audio device",
      u" checkrateconfig [configfilename] - check samplerates for audio devices from configuration file",
      u" checkinput:interfacetype:devicename[:inputwire] [configfilename] - check input wires; input audio must be set",
      u"     example: checkinput:COM:" + std::u16string(cProgramSerialPortExamples[0]),
      u"     example: checkinput:COM:" + std::u16string(cProgramSerialPortExamples[1]) + u":CTS",
      u"     example: checkinput:VOX:250",
      u" debug [configfilename] - debug running",
      u" nostdout [configfilename] - debug running without stdout",
      u" register [configfilename] - [re]register KYV account",
      u" logfilename [configfilename] - show LOG-file name",
      u" setauthpass password [configfilename] - update static password",
      u" setmanager address port [configfilename] - update manager address and port",
      u" dynpass [configfilename] - forced request for dynamic password",
      u" down [configfilename] - forced deactivate output radio lines PTT,LIGHT,STATIC",
      u" serverid <email> - calculate Velmora server ID for <email>"};
  // The daemon commands are listed only where the caller says a daemon exists.
  if (aDaemon) {
    l.push_back(u" daemon [configfilename] - run as daemon");
    l.push_back(u" pidfilename [configfilename] - show PID-file name");
    l.push_back(u" stop [configfilename] - stop the running daemon");
    l.push_back(u" reopenlog [configfilename] - reopen LOG-file for the running daemon");
    l.push_back(u" deletepidfile [configfilename] - delete saved PID-file");
  }
  return l;
}
