// VOX device: one read-only wire that is on while the audio level reaches a
// threshold. The device field of the configuration string is the threshold.
#pragma once

#include <cstdint>
#include <string>

#include "radio/tzq_kyv_ifc.h"

class TKyvRadioIfcVOX : public TKyvRadioIfc {
 public:
  TKyvRadioIfcVOX(const std::u16string& aDeviceNameCfg, const std::u16string& aDeviceName);
  ~TKyvRadioIfcVOX() override;

  // 2 (no such file) for an unusable threshold, so that the device is
  // reported and retried like any device that cannot be opened.
  std::int32_t DoOpen() override;
  std::int32_t DoClose() override;
  std::int32_t DoPing() override;
  void GetWiresList(TKyvIfcWires& aWiresList) override;
  void GetWiresListShow(TKyvIfcWires& aWiresList) override;
  std::u16string GetErrorText(std::int32_t aErrorCode) override;
  std::int32_t SetWireValue(int aWireIndex, bool aValue) override;
  std::int32_t GetWireValue(int aWireIndex, int aLevel, bool& aValue) override;
  TKyvWireInvertedMode GetWireInvertedMode(int aWireIndex) override;
  TKyvWireAccessMode GetWireAccessMode(int aWireIndex) override;
  std::u16string GetWireActualName(int aWireIndex) override;
  // Any wire name, read only; the wire is never taken, so any number of
  // lines may read one VOX device.
  TKyvIfcWireRegisterError RegisterWire(TKyvWireAccessMode aAccessMode,
                                        const std::u16string& aWireName,
                                        TKyvWireInvertedMode aWireInvertedMode,
                                        const std::u16string& aWireOption1,
                                        const std::u16string& aWireOption2,
                                        int& aIndex) override;

  bool Valid() const { return f_Valid; }
  std::int32_t Level() const { return f_Level; }

 private:
  bool f_Valid = false;
  std::int32_t f_Level = 0;
};
