// The math value types that pass through every interface of the library: points,
// colours, boxes and affine transforms. Include this one header to get them all.
#pragma once

#include "core/SDBox.h"
#include "core/SDColor.h"
#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
