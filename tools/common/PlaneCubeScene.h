// The plane-cube scene of the headless preview: shadow-casting meshes through the
// preview's data source, with nothing of a volume to see. A ground plane and a cube
// floating above it, one directional light that casts a shadow map, a fixed
// perspective camera. Every number is in the usage paragraph below, so that an outside
// script can compute where the cube's shadow falls in the image.
#pragma once

#include <memory>

class GPUPWDataSource;
class SmokeDynamicsMem;

/// The usage paragraph (world units, z up), kept next to the numbers it states; the
/// tool's tests check that the help states the numbers they compute with.
#define KVR_PLANE_CUBE_USAGE                                                                       \
    "  plane-cube: two meshes handed to the preview as its shadow-casting chain, in world\n"       \
    "    units, z up: a ground plane, the square x -400..400, y -400..400 at z = 0 facing\n"       \
    "    +z, grey (0.8, 0.8, 0.8); above it a cube x -80..80, y -80..80, z 120..280 with\n"        \
    "    outward faces, orange (0.9, 0.45, 0.15). One directional light, white, intensity\n"       \
    "    1, its light travelling along (1, 0.5, -1.5) (normalised), casting shadows (a 2D\n"       \
    "    shadow map). A surface shows its colour times max(0, n . l), l the unit vector\n"         \
    "    towards the light, and 0 where the light is blocked: no ambient light, gamma 1.\n"        \
    "    An empty volume (an 8x8x8 grid of smoke density 0 over the box x, y -400..400,\n"         \
    "    z 0..800), drawn, showing nothing; illumination on. A perspective camera at\n"            \
    "    (-240, -800, 640) looking at (60, -20, 80), up +z, vertical field 40 degrees,\n"          \
    "    aspect W/H, near 100, far 4000 (the standard look-at and perspective matrices;\n"         \
    "    image rows top first); background (0.25, 0.3, 0.4). --quality does not change\n"          \
    "    this scene.\n"

/// The scene's shared part: the empty grid the volume record points at. Make it once
/// before the first source; it must outlive every source made from it.
class PlaneCubeScene {
public:
    PlaneCubeScene();
    ~PlaneCubeScene();
    PlaneCubeScene(const PlaneCubeScene&) = delete;
    PlaneCubeScene& operator=(const PlaneCubeScene&) = delete;

    /// Allocates the grid; false when its storage cannot be had.
    bool Make();
    /// A new data source (the preview takes it) for an image of width / height `aspect`.
    GPUPWDataSource* NewSource(int quality, float aspect) const;

private:
    std::unique_ptr<SmokeDynamicsMem> grid_;
};
