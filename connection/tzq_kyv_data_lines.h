// The plumbing shared by the small '|'-separated data files that keep what the
// client learned from the network between runs (backup servers, dynamic
// passwords): reading their record lines, writing them whole through the
// rewrite protector, and their 14-digit local time stamps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/tzq_filerewrite.h"

// Every line that may hold a record, trimmed of bytes up to 32 at both ends;
// empty lines and lines starting with '#' or ';' are left out. A missing file
// gives no lines; any other failure raises EFileException.
std::vector<std::string> ReadDataFileLines(const std::u16string& aFileName);
// The same from the file that aLock found (TFileUpdateLock::ReadTargetCode):
// the one that the save then replaces.
std::vector<std::string> ReadDataFileLines(const TFileUpdateLock& aLock);

// Writes the lines, each ended by CR LF, to the protector's temporary file
// (created with aNewFileMode) and puts it in the place of the file that aLock
// holds. On a failure the temporary file is removed, the old file stays and
// the error passes on.
void WriteDataFileLines(const TFileUpdateLock& aLock, const std::vector<std::string>& aLines,
                        mode_t aNewFileMode);

// Field aIndex (from 1) of a line cut at '|'; false when the line has fewer.
bool DataLineField(const std::string& aLine, int aIndex, std::string& aField);

// The local time now as YYYYMMDDhhmmss.
std::string DataFileTimeStampNow();
constexpr size_t DataFileTimeStampLength = 14;

// Raises, before anything is written, when aValue cannot be one field of a
// record of aFileName: a CR, LF or NUL would end the record there and make
// the rest another record, a '|' would shift the fields after it. aWhat
// names the value in the message. The values come from the server and the
// system manager as well as from the configuration.
void CheckDataFieldText(const std::u16string& aWhat, const std::u16string& aValue, const std::u16string& aFileName);

bool SameTextIgnoringAsciiCase(const std::u16string& a, const std::u16string& b);
std::u16string DataFieldToText(const std::string& aUtf8);
std::string TextToDataField(const std::u16string& aText);

// The text of a record's field (trimmed, then decoded from UTF-8), only when
// writing that text gives the same bytes again; false for any other field
// (bytes that are not UTF-8, a character coded longer than it needs, a lone
// surrogate). A record with such a field would read back as another record
// after the next store, one that can stand in front of the record stored.
bool DataFieldText(const std::string& aField, std::u16string& aText);
