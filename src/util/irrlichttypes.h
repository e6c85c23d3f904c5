// The integer, float and vector vocabulary every component shares, taken from Irrlicht.
#pragma once

#include <irrTypes.h>
#include <vector2d.h>
#include <vector3d.h>

using irr::f32;
using irr::f64;
using irr::s16;
using irr::s32;
using irr::s8;
using irr::u16;
using irr::u32;
using irr::u8;
typedef irr::u64 u64;
typedef irr::s64 s64;

typedef irr::core::vector3df v3f;
typedef irr::core::vector3d<s16> v3s16;
typedef irr::core::vector3d<s32> v3s32;
typedef irr::core::vector2d<f32> v2f;
typedef irr::core::vector2d<s16> v2s16;
typedef irr::core::vector2d<s32> v2s32;
typedef irr::core::vector2d<u32> v2u32;
