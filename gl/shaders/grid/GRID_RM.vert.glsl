#version 140
// The full-screen quad, already in clip coordinates; ndc reaches the fragment program
// at the pixel centres.
in vec3 vertPos3d;
out vec2 ndc;

void main()
{
    ndc = vertPos3d.xy;
    gl_Position = vec4(vertPos3d, 1.0);
}
