#version 140
// Cube-face texel: distance from the light, never below the near plane, so that 0
// keeps meaning "no caster".
uniform vec3 lPosW;
in vec3 worldPos;
out vec4 mapValue;

void main()
{
    mapValue = vec4(max(length(worldPos - lPosW), 0.2), 0.0, 0.0, 1.0);
}
