// Safe rewrite of a data file: the writer writes the whole new file to
// TmpFileName(), then Update() puts it in the place of the old file. Until
// Update() succeeds the data file is untouched; destroying the protector
// without Update() (the writer failed) removes the temporary area.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/tzq_filemover.h"
#include "foundation/tzq_fileutils.h"

class TFileRewriteProtector {
 public:
  // The temporary file is created at once, exclusively and with
  // aNewFileMode (SecretCreateMode for a file that holds a password); the
  // writer opens it and writes. A replaced file keeps its old mode and owner.
  explicit TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                 mode_t aNewFileMode = DefaultCreateMode);
  ~TFileRewriteProtector();
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;

  void Update();
  const std::u16string& TmpFileName() const { return f_TmpFileName; }

 private:
  std::u16string f_TmpFileName;
  TFileMoverData* f_Mo = nullptr;
  TFileMoverSync* f_Sy = nullptr;
};
