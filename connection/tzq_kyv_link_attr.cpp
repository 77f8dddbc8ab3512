/*
 * Sets the atomic extension flags: one bit with fetch_or or fetch_and, and the two list-format
 * bits with a compare-exchange loop that keeps every other bit.
 */
#include "connection/tzq_kyv_link_attr.h"

void TKyvLinkAttr::SetBit(int32_t aBit, bool aOn) {
  if (aOn)
    f_ExtProtoFlagsCfg.fetch_or(aBit);
  else
    f_ExtProtoFlagsCfg.fetch_and(~aBit);
}

void TKyvLinkAttr::SetProtoListFormat(int32_t aValue) {
  int32_t old = f_ExtProtoFlagsCfg.load();
  int32_t now;
  do {
    now = (old & ~KYV_EXT_LIST_FORMAT_MASK) | (aValue & KYV_EXT_LIST_FORMAT_MASK);
  } while (!f_ExtProtoFlagsCfg.compare_exchange_weak(old, now));
}
