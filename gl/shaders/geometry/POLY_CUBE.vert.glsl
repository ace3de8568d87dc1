#version 140
// Shared by both shadow-map programs: the world position reaches the fragment stage,
// which writes the distance the map stores.
in vec3 vertPos3d;
uniform mat4 M;
uniform mat4 PVM;
out vec3 worldPos;

void main()
{
    worldPos = (M * vec4(vertPos3d, 1.0)).xyz;
    gl_Position = PVM * vec4(vertPos3d, 1.0);
}
