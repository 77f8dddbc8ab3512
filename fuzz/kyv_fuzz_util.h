// What the fuzz targets share: a private scratch folder for inputs that the
// code under test reads as files, and a connection that serves an input's
// bytes as a peer would send them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "connection/tzq_kyv_conn.h"
#include "foundation/tzq_charset.h"

namespace kyvfuzz {

// One folder per process under the system's temporary folder, removed at
// exit; never a folder of the sources.
class ScratchDir {
 public:
  static ScratchDir& Get() {
    static ScratchDir d;
    return d;
  }
  // Writes aBytes as the file aName (replacing it); returns its full name.
  std::u16string Write(const std::string& aName, const uint8_t* aData, size_t aSize) {
    const std::string full = f_Path + "/" + aName;
    FILE* f = std::fopen(full.c_str(), "wb");
    if (!f) abort();
    if (aSize && std::fwrite(aData, 1, aSize, f) != aSize) abort();
    std::fclose(f);
    return Utf8BufToUnicode(full.data(), static_cast<int>(full.size()));
  }
  std::u16string Name(const std::string& aName) const {
    const std::string full = f_Path + "/" + aName;
    return Utf8BufToUnicode(full.data(), static_cast<int>(full.size()));
  }
  // Empties the folder (files the code under test may have left).
  void Clear() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(f_Path, ec))
      std::filesystem::remove_all(e.path(), ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(f_Path, ec);
  }

 private:
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/kyv_fuzz_XXXXXX";
    if (!mkdtemp(t.data())) abort();
    f_Path = t;
  }
  std::string f_Path;
};

// A connection whose peer has sent aBytes and then closed: reads come in
// pieces of at most aChunk bytes (so that lines and payloads straddle the
// read buffer as they do on a real link), writes are taken and dropped, and
// no wait ever waits.
class MemoryConnection : public TKyvConnection {
 public:
  MemoryConnection(std::string aBytes, int32_t aChunk, bool aFastEOF)
      : TKyvConnection(aFastEOF), f_Bytes(std::move(aBytes)), f_Chunk(aChunk > 0 ? aChunk : 1) {
    ConnectionParams.ReadTimeoutTicks = 1000;
    ConnectionParams.WriteTimeoutTicks = 1000;
  }
  bool Connected() override { return f_Open; }
  bool ConnectedPhisical() override { return f_Open; }
  void Connect() override {
    TKyvConnection::Connect();
    f_Open = true;
  }
  size_t Remaining() const { return f_Bytes.size() - f_Pos; }

 protected:
  TKyvConnectionOperationResult RawRead(void* aBuffer, int32_t aSize, int32_t& aCount) override {
    aCount = 0;
    if (!f_Open || f_Pos >= f_Bytes.size()) return cor_EOF;
    size_t n = f_Bytes.size() - f_Pos;
    if (n > static_cast<size_t>(aSize)) n = static_cast<size_t>(aSize);
    if (n > static_cast<size_t>(f_Chunk)) n = static_cast<size_t>(f_Chunk);
    std::memcpy(aBuffer, f_Bytes.data() + f_Pos, n);
    f_Pos += n;
    aCount = static_cast<int32_t>(n);
    return cor_OK;
  }
  TKyvConnectionOperationResult RawWrite(const void*, int32_t aSize, int32_t& aCount) override {
    if (!f_Open) return cor_EOF;
    aCount = aSize;
    return cor_OK;
  }
  void DoDisconnect() override { f_Open = false; }
  std::u16string DoGetServerIP() override { return u"192.0.2.1"; }
  TWaiterResult DoWaitFor(TTzqTick32) override { return wr_Timeout; }
  TWaiterResult DoWaitForRead(TTzqTick32) override { return wr_Descriptor; }
  TWaiterResult DoWaitForWrite(TTzqTick32) override { return wr_Descriptor; }
  void DoWaitSetInterrupt() override {}
  void DoWaitResetInterrupt() override {}

 private:
  std::string f_Bytes;
  size_t f_Pos = 0;
  int32_t f_Chunk;
  bool f_Open = true;
};

}  // namespace kyvfuzz
