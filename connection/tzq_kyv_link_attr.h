// What a link needs to log in: the server entry, the login data, the charset
// list, the client version, the network to join and the protocol extensions
// the client asks for. The manager fills it before the link threads start;
// the extension flags may change later and are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"

class TKyvServer;
class TKyvLoginInfo;

// Extension flag bits of ExtProtoFlagsCfg; bits 0-1 hold the list format.
constexpr int32_t KYV_EXT_LIST_FORMAT_MASK = 3;
constexpr int32_t KYV_EXT_SOUND_ACK = 4;
constexpr int32_t KYV_EXT_UNICODE = 8;
constexpr int32_t KYV_EXT_SHORT_FRAMES = 16;
constexpr int32_t KYV_EXT_COMPRESS_LIST = 64;
constexpr int32_t KYV_EXT_SPEAKER_INFO = 128;

class TKyvLinkAttr {
 public:
  TKyvLinkAttr() = default;
  TKyvLinkAttr(const TKyvLinkAttr&) = delete;
  TKyvLinkAttr& operator=(const TKyvLinkAttr&) = delete;

  TKyvServer* Server() const { return e_Server; }
  void SetServer(TKyvServer* aValue) { e_Server = aValue; }
  TKyvLoginInfo* LoginInfo() const { return e_LoginInfo; }
  void SetLoginInfo(TKyvLoginInfo* aValue) { e_LoginInfo = aValue; }
  const TCharsetList* CharsetsCodeList() const { return e_CharsetsCodeList; }
  void SetCharsetsCodeList(const TCharsetList* aValue) { e_CharsetsCodeList = aValue; }
  int32_t ExtProtoFlagsCfg() const { return f_ExtProtoFlagsCfg.load(); }

  void SetProtoListFormat(int32_t aValue);
  void SetProtoSoundAck(bool aValue) { SetBit(KYV_EXT_SOUND_ACK, aValue); }
  void SetProtoUnicode(bool aValue) { SetBit(KYV_EXT_UNICODE, aValue); }
  void Setattr_ProtoShortFrames(bool aValue) { SetBit(KYV_EXT_SHORT_FRAMES, aValue); }
  void Setattr_ProtoCompressList(bool aValue) { SetBit(KYV_EXT_COMPRESS_LIST, aValue); }
  void Setattr_ProtoSpeakerInfo(bool aValue) { SetBit(KYV_EXT_SPEAKER_INFO, aValue); }

  int32_t ClientVersion = 0;
  std::u16string attr_NetworkName;

 private:
  void SetBit(int32_t aBit, bool aOn);

  TKyvServer* e_Server = nullptr;
  TKyvLoginInfo* e_LoginInfo = nullptr;
  const TCharsetList* e_CharsetsCodeList = nullptr;
  std::atomic<int32_t> f_ExtProtoFlagsCfg{0};
};
