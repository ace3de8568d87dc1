#version 140
// Declares no "colour": the table's lookup finds nothing and warns.
out vec4 fragColour;

void main()
{
    fragColour = vec4(0.0, 1.0, 0.0, 1.0);
}
