#version 140
// The unit box of the normalised grid, placed on the screen.
uniform mat4 PVM;
in vec3 vertPos3d;

void main()
{
    gl_Position = PVM * vec4(vertPos3d, 1.0);
}
