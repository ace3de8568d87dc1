#version 140
// Array and struct uniforms whose element values the tests read back.
struct Light {
    vec3 posW;
    int nearAttenDo;
    int farAttenDo;
};
uniform int gSuppLgt[64];
uniform Light lights[8];
out vec4 fragColour;

void main()
{
    float sum = 0.0;
    for (int i = 0; i < 64; ++i)
        sum += float(gSuppLgt[i]);
    for (int i = 0; i < 8; ++i)
        sum += lights[i].posW.x + lights[i].posW.y + lights[i].posW.z + float(lights[i].nearAttenDo + lights[i].farAttenDo);
    fragColour = vec4(sum);
}
