#version 140
// One glyph quad: corners in normalised device coordinates, atlas coordinates passed on.
in vec2 scrcoord2d;
in vec2 texcoord2d;
out vec2 atlasCoord;

void main()
{
    atlasCoord = texcoord2d;
    gl_Position = vec4(scrcoord2d, 0.0, 1.0);
}
