// The wavelet-noise tile's release. The tile is made with new (std::nothrow) float[]
// by the Extra Detail generation, so it is freed with delete[] here and nowhere else.
#include "core/SmokeDynamicsMem.h"

void SmokeDynamicsMem::FreeNoiseTile()
{
    delete[] noiseTile;
    noiseTile = nullptr;
}
