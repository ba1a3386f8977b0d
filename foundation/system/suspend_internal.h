// Where the suspend permission file lives; tests point it at a folder of
// their own.
#pragma once

void WQSYS_SetSuspendPermissionFolder(const char* folder);
