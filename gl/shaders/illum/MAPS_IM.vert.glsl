#version 140
// A full-screen quad over one slice of the map: the fragment's place in the slice is
// its texel centre in map coordinates, (i + 0.5) / width and (j + 0.5) / height.
in vec3 vertPos3d;
out vec2 slicePos;

void main()
{
    slicePos = vertPos3d.xy * 0.5 + 0.5;
    gl_Position = vec4(vertPos3d, 1.0);
}
