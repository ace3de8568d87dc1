#version 140
// Only the stencil is written; colour writes are off during this pass.
out vec4 fragColour;

void main()
{
    fragColour = vec4(1.0);
}
