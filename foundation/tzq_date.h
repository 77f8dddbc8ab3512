// Date stamps: fixed-width digit texts of a date-time and a tolerant parser
// of the compact stamps.
#pragma once

#include <string>

// Days since 1899-12-30; the fraction is the time of day. For days before that
// the fraction counts forwards from the start of the (negative) day.
using TDateTime = double;

// False (aValue untouched) unless year 1..9999, a real calendar day, hour
// below 24, minute and second below 60, milliseconds below 1000.
bool TryEncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                       int aMSec, TDateTime& aValue);
// Rounded to the millisecond. A value that is not finite or lies outside the
// years 1..9999 decodes as all zeros.
void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour,
                    int& aMinute, int& aSecond, int& aMSec);

std::u16string DateTimeToStampW(TDateTime aValue);    // YYYYMMDDhhmmss
std::string DateTimeToStampA(TDateTime aValue);       // YYYYMMDDhhmmss
std::u16string DateTimeToStampMsW(TDateTime aValue);  // YYYYMMDDhhmmsszzz
std::string DateTimeToStampMsA(TDateTime aValue);     // YYYYMMDDhhmmsszzz
std::u16string DateTimeToLogStamp(TDateTime aValue);  // YYYY-MM-DD hh:mm:ss.zzz

// Reads year(4) month(2) day(2) hour(2) minute(2) second(2) with anything
// that is not a digit between the fields, then an optional fraction of a
// second of up to 12 digits. aErrorPos is 0 on success, else the 1-based
// position of the offending byte (aDateTime is then 0).
void ParseStampA(const char* aBytes, int aCount, TDateTime& aDateTime, int& aErrorPos);
bool TryStampToDateTimeA(const std::string& aStamp, TDateTime& aDateTime);
