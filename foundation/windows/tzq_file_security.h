// Who may use a file on Windows: its owner, primary group and access list,
// carried from a file that a save replaces to the file that replaces it.
#pragma once

#include <string>
#include <vector>

// The owner, primary group and access list of aName as the file system keeps
// them (a self-relative security descriptor); empty where the volume keeps
// none (FAT). Returns 0 or the system's error code.
int ReadFileSecurityCode(const std::u16string& aName, std::vector<char>& aSd);

// Gives aNew, a file that a save has just made and will fill, the access list
// of aOld with full access for the saving account added, protected from the
// entries of the folder it lies in: whatever the new file holds is never
// readable by more accounts than aOld is, also when the save stops before
// its end. Nothing when aOld has no access list. 0 or the system's code.
int NarrowNewFileCode(const std::u16string& aOld, const std::u16string& aNew);
