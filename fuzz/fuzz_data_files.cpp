// The small data files the client keeps between runs and the rule files it
// reads: backup servers, dynamic passwords, connect sounds and client-id
// lists, each loaded, searched and (for the first two) stored back.
// Input: one byte picks the file kind (and, with its top bit, a store into
// the file, which takes a file lock and a rename), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "audio/tzq_kyv_cli_net_sound.h"
#include "connection/tzq_kyv_cli_backup_file.h"
#include "connection/tzq_kyv_client_lists.h"
#include "connection/tzq_kyv_dyn_pass_file.h"
#include "foundation/tzq_kyv_classes.h"
#include "fuzz/kyv_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 1 << 16) return 0;
  auto& dir = kyvfuzz::ScratchDir::Get();
  dir.Clear();
  const std::u16string name = dir.Write("data.dat", aData + 1, aSize - 1);
  const bool store = (aData[0] & 0x80) != 0;
  try {
    switch (aData[0] % 4) {
      case 0: {
        TBackupServerArray a;
        LoadBackupServersFile(name, a);
        std::u16string host;
        int32_t port = 0;
        FindBackupServer(name, u"main.example.net", 5200, host, port);
        if (!store) break;
        StoreBackupServer(name, u"Main.Example.Net", u"backup.example.net", 5200, 5201);
        if (!FindBackupServer(name, u"main.example.net", 5200, host, port) ||
            host != u"backup.example.net" || port != 5201)
          abort();  // a stored record is found again
        break;
      }
      case 1: {
        TDynPassArray a;
        LoadDynPassFile(name, a);
        std::u16string pass, newest;
        FindDynamicPassword(name, u"a@b.c", u"srv", pass, newest);
        if (!store) break;
        StoreDynamicPassword(name, u"a@b.c", u"srv", u"Pw1");
        FindDynamicPassword(name, u"a@b.c", u"srv", pass, newest);
        if (pass != u"Pw1") abort();
        break;
      }
      case 2: {
        TKyvConnectSoundArray rules;
        ParseConnectSoundsFile(name, rules, 64 + aData[0]);
        std::u16string sound;
        FindConnectSound(rules, u"SRV.EXAMPLE.NET", 5200, u"Net1", sound);
        break;
      }
      case 3: {
        TKyvSortedAnsiStringList ids;
        LoadIdListFile(name, ids);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
