// Test programs only: what the provider's start chose. None of this is in
// what ships.
#pragma once

// The process's loaded extension module (NULL when none).
void* WQCA_GetExtensionModuleForTests();
// The name of the generator the first start chose (NULL before).
const wchar_t* WQCA_GetGeneratorNameForTests();
