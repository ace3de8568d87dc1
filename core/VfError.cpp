/*
 * Throws a VfError whose message names the given operation as unavailable in this build.
 */
#include "core/VfError.h"

void ThrowNotAvailable(const wchar_t* operation)
{
    throw VfError(std::wstring(operation) + L": not available in this build");
}
