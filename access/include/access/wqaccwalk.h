// Depth-first walks over the tree of accesses: the preload walk resolves
// the access file of every indirect access and attaches it (index 1), the
// detach walk clears the attachments, and the lists of attached files and
// of the names of files that could not be loaded. Each access file is
// entered once per walk.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCtlWrappings;
struct iAccessFile;

// Quick analysis: mandatory indirect accesses are neither preloaded nor
// reported missing. Off when the process switch or the user's Misc/
// DisableQuickAnalysisMode says so, else the technical setting
// EnableQuickAnalysisMode (read once).
int32_t WQACC_IsQuickAnalysisEnabled();
int32_t WQACC_QueryQuickAnalysisMode();
void WQACC_DisableQuickAnalysis(int32_t processOnly);
int32_t WQACC_IsQuickAnalysisDisabledByUser();
HRESULT WQACC_EnableQuickAnalysis();

// A failed resolution leaves the access without file and the walk goes on.
HRESULT WQACC_PreloadIndirectAccessFiles(iCtlWrappings* wrappings, void* userToken, uint32_t flags,
                                         const void* sources, uint32_t sourceKind);
HRESULT WQACC_DetachIndirectAccessFiles(iCtlWrappings* wrappings);
// Deepest first; paths (counted strings, NULL for a file without path) and
// files (one reference each) optional; arrays freed by the caller with
// free() after freeing or releasing their elements.
HRESULT WQACC_ListAttachedAccessFiles(iCtlWrappings* wrappings, WQBstr** paths, iAccessFile*** files,
                                      uint32_t* count);
// The access-file names of indirect accesses without attached file.
HRESULT WQACC_ListMissingAccessFiles(iCtlWrappings* wrappings, WQBstr** names, uint32_t* count);

// A copy loaded from the source's encoding, with its path and origin.
HRESULT WQACC_DuplicateAccessFile(iAccessFile* source, iAccessFile** copy);

struct WQAccessDescription;

// The accesses of the tree whose kind is in kindMask (1, 2, 4), depth
// first, as description records (freed with WQACC_FreeAccessRecords). Seen
// through an indirect access, accesses gain 0x04 and 0x40 and lose 0x02 as
// its flags 0x04, 0x40 and 0x80 say. With merge, records of one password
// or certificate access reached on several paths become one.
HRESULT WQACC_EnumerateAccesses(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t merge,
                                WQAccessDescription** records, uint32_t* count);
