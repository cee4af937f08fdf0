// Putting a finished file in place of another in one step, so a reader
// never sees a half-written file and a failed write leaves the old one.
#pragma once

#include <wx/string.h>

#include <memory>

// The lock a writer holds on its part file while it fills it; released
// when the last copy goes.
using PartLock = std::shared_ptr<void>;

// A new empty file, readable by its owner only, in the directory of the
// file a write to targetPath really changes (links followed), to be filled
// and then handed to ReplaceFileWith. Empty when it cannot be made. Part
// files left in that directory by a writer that has gone (nobody holds
// their lock) are removed first. The new file's lock goes to *lock; without
// one it is released at once.
wxString TempPathBeside(const wxString& targetPath, PartLock* lock = nullptr);

// Moves the finished partial file over the target. A symbolic link at
// targetPath stays and its target is replaced. The new file keeps the
// permissions of the one it replaces, or gets those of a newly created
// file. On failure the partial file is removed and false returned.
bool ReplaceFileWith(const wxString& partialPath, const wxString& targetPath);
