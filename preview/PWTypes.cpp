/*
 * Turns a PWERR code into its message: two parallel tables, one of 8-bit strings and one of wide
 * strings, hold one message per code at the position of its number, and the two lookup functions
 * check the range before indexing.
 */
#include "preview/PWTypes.h"

// The position of each text is its PWERR number, so a new code goes at its number's place. The
// array is sized kPWErrorCount: one entry too many fails to compile, and one too few leaves a null
// pointer in the last slot.
const char* const PWErrorMessages[kPWErrorCount] = {
    "No error",
    "Insufficient memory",
    "Cannot create thread",
    "No depth texture",
    "Beauty shader program cannot be compiled",
    "Illumination map canceled",
    "Texture needs to be recreated, but no value data is given",
    "Texture needs to be recreated, but no color data is given",
    "Unsupported texture format",
    "Invalid shader parameters",
    "Illumination map/multiple scattering shader program cannot be compiled",
    "No illumination map/multiple scattering texture",
    "Incomplete illumination map/multiple scattering framebuffer",
    "Cannot resize OpenGL rendering surface",
    "Unpredicted OpenGL error",
    "Cannot initialize OpenGL context",
    "THRCOM not initialized",
    "OpenGL drivers refuse creation of large 3D textures",
    "OpenGL drivers refuse creation of complex lights",
    "Cannot update scene data",
};

// Must list the same texts in the same order as PWErrorMessages, so that both lookups agree for
// every code.
const wchar_t* const PWErrorMessagesW[kPWErrorCount] = {
    L"No error",
    L"Insufficient memory",
    L"Cannot create thread",
    L"No depth texture",
    L"Beauty shader program cannot be compiled",
    L"Illumination map canceled",
    L"Texture needs to be recreated, but no value data is given",
    L"Texture needs to be recreated, but no color data is given",
    L"Unsupported texture format",
    L"Invalid shader parameters",
    L"Illumination map/multiple scattering shader program cannot be compiled",
    L"No illumination map/multiple scattering texture",
    L"Incomplete illumination map/multiple scattering framebuffer",
    L"Cannot resize OpenGL rendering surface",
    L"Unpredicted OpenGL error",
    L"Cannot initialize OpenGL context",
    L"THRCOM not initialized",
    L"OpenGL drivers refuse creation of large 3D textures",
    L"OpenGL drivers refuse creation of complex lights",
    L"Cannot update scene data",
};

// Example: 14 gives "Unpredicted OpenGL error"; -1 and 20 fail the range test and give null
// without touching the table.
const char* PWErrorMessage(int32_t code)
{
    return code >= 0 && code < kPWErrorCount ? PWErrorMessages[code] : nullptr;
}

const wchar_t* PWErrorMessageW(int32_t code)
{
    return code >= 0 && code < kPWErrorCount ? PWErrorMessagesW[code] : nullptr;
}
