#version 140
// 2D-map texel: 10000 plus the distance along the light's direction from the plane
// through pPosW, positive over the whole +-5000 map, so that 0 keeps meaning "no caster".
uniform vec3 lDirW;
uniform vec3 pPosW;
in vec3 worldPos;
out vec4 mapValue;

void main()
{
    mapValue = vec4(10000.0 + dot(worldPos - pPosW, lDirW), 0.0, 0.0, 1.0);
}
