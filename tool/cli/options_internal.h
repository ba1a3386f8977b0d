// Shared by the option-parser files.
#pragma once

#include "tool/options.h"

WQParsedOptions* NewParsedOptions();
void SetQuiet(WQParsedOptions* options, bool quiet);
WQOptionValue* MutableOptionValue(WQParsedOptions* options, uint32_t letter, uint32_t n);
void FreeValueList(WQOptionValueList* list);
// A composite value read field by field from text. On failure *failedField
// (when given) is the field, from 1, that was refused; 0 when none was.
HRESULT ConvertCompositeValue(const WQOptionField* fields, const wchar_t* text,
                              WQOptionValue* value, uint32_t* failedField = nullptr);
