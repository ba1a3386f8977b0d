// Files a save writes beside its target are removed when the process is
// ended by SIGINT, SIGTERM or SIGHUP while the save runs: the handler
// removes them (unlinkat through the folder held) and raises the signal
// again with its default action, so the process still ends as the signal
// says. A signal another handler takes, or that is ignored, stays so.
#pragma once

// Marks the file name in the folder held by dirfd as one to remove; the
// result is the slot to give back (-1 when all slots are taken: the save
// goes on without). The descriptor must stay open until it is given back.
int WQFILE_RegisterSideFile(int dirfd, const char* name);
// The file is renamed or removed: nothing to remove any more.
void WQFILE_ReleaseSideFile(int slot);
// Where a save through a folder it holds is about to rename its file into
// place: runs the hook the test programs may set.
void WQFILE_BeforeRename(const char* temp, const char* target);
