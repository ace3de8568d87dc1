#version 140
// The atlas holds the glyph's coverage in its red channel; it becomes the alpha of the
// text colour, so blending leaves the pixels between the strokes untouched.
uniform sampler2D fonttex;
uniform vec4 font_color4d;
in vec2 atlasCoord;
out vec4 fragColour;

void main()
{
    float coverage = texture(fonttex, atlasCoord).r;
    fragColour = vec4(font_color4d.rgb, font_color4d.a * coverage);
}
