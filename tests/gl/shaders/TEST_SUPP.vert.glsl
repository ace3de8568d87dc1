#version 140
in vec3 vertPos3d;

void main()
{
    gl_Position = vec4(vertPos3d, 1.0);
}
