#version 140
// Declares every uniform of the geometry program (the light records as the light model
// has them), each used, so that the linked program lists them all.
#include "LightModel.glsl"

struct ShadowMaps {
    int useTexCubeMap;
    int useTex2DMap;
    mat4 PV_2dmap;
};
struct Mesh {
    vec4 col;
};

uniform mat4 V2N;
uniform ShadowMaps lgMaps[8];
uniform sampler2DArray lgCubeMaps;
uniform sampler2DArray lg2DMaps;
uniform float map_bias;
uniform int doTraceGrid;
uniform Mesh mesh;
uniform float camera_gamma;

in vec3 worldPos;
in vec3 normal;
out vec4 fragColour;

void main()
{
    vec4 p = V2N * vec4(worldPos, 1.0);
    vec4 sum = texture(texVal, p.xyz) + texture(texParams, p.xy);
    sum += texture(lgCubeMaps, vec3(p.xy, 0.0)) + texture(lg2DMaps, vec3(p.xy, 0.0));
    sum += vec4(map_bias, float(doTraceGrid), float(isMV), camera_gamma) + mesh.col;
    for (int i = 0; i < 8; ++i) {
        ZQLight l = lights[i];
        sum += lgMaps[i].PV_2dmap * p;
        sum.x += float(lgMaps[i].useTexCubeMap + lgMaps[i].useTex2DMap);
        sum.y += float(l.type + l.doShadows + l.shape + l.overshoot + l.decayType + l.nearAttenDo + l.farAttenDo);
        sum.z += l.aspect + l.spotDropoff + l.decayRadius + l.fhSize.x + l.fhSize.y + l.dsNW.x + l.dsNW.y;
        sum += l.nearSEndFarSEAtten + l.color;
        sum.xyz += l.posW + l.dirW + l.posN + l.dirN + normal;
        sum += l.w2l * p + l.n2l * p;
    }
    fragColour = sum * float(nlights);
}
