#version 140
in vec3 vertPos3d;
in vec3 vertNorm3d;
uniform mat4 M;
uniform mat4 PVM;
out vec3 worldPos;
out vec3 worldNormal;

void main()
{
    worldPos = (M * vec4(vertPos3d, 1.0)).xyz;
    // Normals follow the inverse transpose, so a scaled mesh keeps them perpendicular.
    worldNormal = transpose(inverse(mat3(M))) * vertNorm3d;
    gl_Position = PVM * vec4(vertPos3d, 1.0);
}
