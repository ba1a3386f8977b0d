// The showinfo command (si) and the text output of accesses: a container's
// control file, an access collection, the access files that indirect
// accesses name, one access file and a user identity, printed as indented
// console lines (copied into the command log while si prints).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/wqtypes.h"

struct IUnknown;
struct iAccessFile;
struct iCtlWrappings;
struct iEncryptedFile;
struct iWQUserIdentity;
struct iWQApprovedUserIdentity;
class WQUI_CExpandedString;

// A creation time equal to this (2004-01-01 00:00:00 UTC) was never set.
inline constexpr WQFileTime kWQUnsetAccessTime = 0x01C3CFFA32F20000ull;

// Identifiers of the access files already shown by one listing.
using WQVisitedAccessFiles = std::vector<std::array<uint8_t, 16>>;

// Opens the container read-only and hands out its path with environment
// references expanded (a new counted string) and its control file (one
// reference) with the access files of its indirect accesses preloaded from
// the container's folder. A compound file without control data is not a
// container (E_YFS_CTL_FORMAT). status: 0 on success.
HRESULT OpenContainerControl(const wchar_t* path, WQBstr* expandedPath, iEncryptedFile** control,
                             uint32_t* status);

HRESULT PrintControlFileInfo(iEncryptedFile* file, int showAccesses, int detail, int technical,
                             int recurse);
HRESULT PrintAccessCollection(const wchar_t* prefix, iCtlWrappings* wrappings, int detail,
                              int technical);
// The accesses of the access files that indirect accesses name, each file
// once even when several accesses name it or files name each other.
HRESULT PrintIndirectAccesses(const wchar_t* prefix, iCtlWrappings* wrappings, int detail,
                              int technical);
HRESULT PrintAccessFileTree(const wchar_t* prefix, iCtlWrappings* wrappings, int detail,
                            int technical, int printLevel, WQVisitedAccessFiles* visited);
// The role text of an access (a new text, free()); NULL when it has none.
HRESULT FormatAccessFlags(uint32_t flags, wchar_t** text);
HRESULT PrintEntryListExtension(const wchar_t* prefix, IUnknown* wrapping);
HRESULT PrintEntryList(IUnknown* object);
HRESULT PrintUserIdentity(iWQUserIdentity* identity, iWQApprovedUserIdentity* approval);
HRESULT PrintAccessFileInfo(iAccessFile* file, int showAccesses, int detail, int technical,
                            int recurse);
// A new counted string: the name of an access kind.
HRESULT GetAccessKindName(uint32_t kind, WQBstr* text);
// The options of si that the expanded command line repeats.
HRESULT AddShowInfoOptions(WQUI_CExpandedString* text, const wchar_t* path);
