#version 140
// The geometry program's interface: every listed uniform is active.
in vec3 vertPos3d;
in vec3 vertNorm3d;
uniform mat4 M;
uniform mat4 PVM;
out vec3 worldPos;
out vec3 normal;

void main()
{
    vec4 world = M * vec4(vertPos3d, 1.0);
    worldPos = world.xyz;
    normal = vertNorm3d;
    gl_Position = PVM * vec4(vertPos3d, 1.0);
}
