// The radio signals, wires and interface kinds that the configuration names
// and every layer above the radio lines speaks of.
#pragma once

#include <cstdint>

enum TKyvRadioIfcType : std::uint8_t { rit_UNKNOWN, rit_COM, rit_VOX, rit_FILE };
enum TKyvRadioIfcStatus : std::uint8_t { ris_CLOSED, ris_OPENED, ris_CLOSED_FOR_REOPEN };
enum TKyvIfcSignalType : std::uint8_t { ist_PTT, ist_COS, ist_LIGHT, ist_STATIC };
enum TKyvWireAccessMode : std::uint8_t { wam_READ, wam_WRITE };
enum TKyvWireInvertedMode : std::uint8_t { wim_NORMAL, wim_INVERTED };
enum TKyvIfcWireRegisterError : std::uint8_t {
  iwre_OK,
  iwre_NotImplemented,
  iwre_WireNotFound,
  iwre_WireAlreadyUsed,
  iwre_WireAccessInvalid
};
