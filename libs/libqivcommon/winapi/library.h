// Windows-style library loading (dlopen underneath) and the resources of a
// data file ("<name>.meta" beside it). A library handle is the address of its
// library record; DllMain, when the library exports it, is called with
// (record, 1, null) on load (0 refuses the load) and (record, 0, null) on
// unload. Same threading rules as the handle layer.
#ifndef QIV_WINAPI_LIBRARY_H
#define QIV_WINAPI_LIBRARY_H

#include "winapi/handles.h"

enum : DWORD { LOAD_LIBRARY_AS_DATAFILE = 0x2 };
constexpr DWORD kResourceTypeData = 10;

using DllMainFunction = int (*)(HANDLE, DWORD, void*);

HANDLE LoadLibrary(const char* path);
HANDLE LoadLibraryEx(const char* path, HANDLE file, DWORD flags);
HANDLE LoadDataFile(const char* path);
void* GetProcAddress(HANDLE library, const char* name);
// Unloads; answers 0 in every case (as the layer always has).
BOOL FreeLibrary(HANDLE library);
// The library's path, or at most size bytes of the (empty) application name.
DWORD GetModuleFileName(HANDLE library, char* buffer, DWORD size);

HANDLE FindResource(HANDLE module, const char* name, DWORD type);
HANDLE LoadResource(HANDLE module);
DWORD SizeofResource(HANDLE module);
void* LockResource(HANDLE module);
BOOL FreeResource(HANDLE module);

#endif
