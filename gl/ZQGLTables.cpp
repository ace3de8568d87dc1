/*
 * Resolves a program's uniform locations and uploads uniform values from a caller's value block on
 * each pass. InitLocations sums every descriptor's element count, allocates one block of locations
 * set to -1, gives each uniform a slice of it and fills the slices, expanding '#' in array names.
 * SetValue then walks a slice beside the value block, choosing the glUniform call once by
 * descriptor type. FreeLocations and the destructor release the block through locations_[0], and
 * the attribute helper checks a descriptor's VBO index before pointing the attribute at it.
 */
#include "gl/ZQGLTables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kNameBuffer = 32;  // GLSL element names are cut to 31 characters

// A count of 0 gives no elements and no slot, while 8 groups of 8 give 64 locations.
uint64_t Elements(const ZQGLUniformDesc& d)
{
    return d.outerCount * d.perGroupCount;
}

}  // namespace

namespace zqgl_detail {

void ReportError(ZQGLError* err, const char* text)
{
    ZQGLReportError(err, 1, text);
}

bool SetAttribute(const ZQGLAttributeDesc& d, GLint location, const GLuint* vbos, unsigned vboCount, ZQGLError* err)
{
    // A negative index, one at or past vboCount, or a stored VBO name of 0 all count as invalid.
    GLuint buffer = (d.buffer >= 0 && static_cast<unsigned>(d.buffer) < vboCount) ? vbos[d.buffer] : 0;
    if (buffer == 0) {
        ZQGLReportError(err, 1, "ERROR: Invalid VBO to set attribute!");
        return false;
    }
    // Failure here is only printed and the call still returns true, so only a bad VBO makes it
    // fail.
    if (!ZQGLSetAttribPointer(location, d.components, d.componentType, d.stride, d.offset, buffer)) {
        // The program lacks the attribute: a warning, reported when it was looked up.
        ZQGLReportError(nullptr, 1, std::string("ERROR: Cannot set attribute ") + d.name + " to program!");
    }
    return true;
}

}  // namespace zqgl_detail

// The () value-initialises every pointer to null, and at least one slot exists so locations_[0]
// can be read even when count is 0.
ZQGLUniformTable::ZQGLUniformTable(const ZQGLUniformDesc* descriptors, unsigned count, void* valueBlock)
    : descriptors_(descriptors), values_(static_cast<unsigned char*>(valueBlock)), count_(count),
      locations_(new (std::nothrow) GLint*[count == 0 ? 1 : count]())
{
    // Without its pointer array the table holds no uniform (the program set then
    // discards it and reports the lack of memory).
    if (!locations_)
        count_ = 0;
}

ZQGLUniformTable::~ZQGLUniformTable()
{
    FreeLocations();
    delete[] locations_;
}

// locations_[0] owns the block because the first slice starts at its beginning, and clearing every
// pointer makes IsInitialized and SetValue see no locations.
void ZQGLUniformTable::FreeLocations()
{
    if (!locations_)
        return;
    std::free(locations_[0]);
    for (unsigned i = 0; i < count_; ++i)
        locations_[i] = nullptr;
    locations_[0] = nullptr;
}

bool ZQGLUniformTable::InitLocations(GLuint program, const std::string& programName, ZQGLError* err)
{
    if (!locations_) {
        ZQGLReportError(err, 1, "ERROR: Out of memory for uniform locations!");
        return false;
    }
    FreeLocations();
    uint64_t total = 0;
    for (unsigned i = 0; i < count_; ++i)
        total += Elements(descriptors_[i]);
    // At least one GLint is allocated, so a table whose uniforms have no elements still gets a
    // non-null first slice.
    auto* block = static_cast<GLint*>(std::malloc((total == 0 ? 1 : total) * sizeof(GLint)));
    if (!block) {
        ZQGLReportError(err, 1, "ERROR: Out of memory for uniform locations!");
        return false;
    }
    // -1 marks a missing uniform, and any entry no lookup fills stays -1 and is skipped on upload.
    for (uint64_t e = 0; e < total; ++e)
        block[e] = -1;
    GLint* next = block;
    // Slices follow descriptor order: element counts 1, 8 and 1 start at entries 0, 1 and 9 of a
    // 10-entry block.
    for (unsigned i = 0; i < count_; ++i) {
        locations_[i] = next;
        next += Elements(descriptors_[i]);
    }

    for (unsigned i = 0; i < count_; ++i) {
        const ZQGLUniformDesc& d = descriptors_[i];
        char name[kNameBuffer] = {};
        std::snprintf(name, sizeof name, "%s", d.name);
        // With both counts at most 1 the name is plain and needs no '#', and it is looked up only
        // when both counts are 1.
        if (d.outerCount <= 1 && d.perGroupCount <= 1) {
            if (Elements(d) == 1)
                ZQGLGetUniformLocation(program, name, &locations_[i][0], programName, err);
            continue;
        }
        char* mark = std::strchr(name, '#');
        if (!mark) {
            // An array name without '#' drops every location, so the table is left uninitialised
            // even for uniforms already resolved.
            std::free(block);
            for (unsigned k = 0; k < count_; ++k)
                locations_[k] = nullptr;
            ZQGLReportError(err, 1,
                            std::string("ERROR: Uniform ") + d.name + " of program " + programName +
                                " does not contain # to insert array index!");
            return false;
        }
        *mark = '\0';
        const char* prefix = name;
        const char* suffix = mark + 1;
        // e numbers elements across groups, not within one: "v[#]" with 2 groups of 3 gives v[0]
        // to v[5].
        uint64_t e = 0;
        for (uint64_t group = 0; group < d.outerCount; ++group)
            for (uint64_t index = 0; index < d.perGroupCount; ++index, ++e) {
                // The element name is formatted with spare room and then cut to 31 characters,
                // like the base name.
                char element[kNameBuffer + 24];
                std::snprintf(element, sizeof element, "%s%u%s", prefix, static_cast<unsigned>(e), suffix);
                element[kNameBuffer - 1] = '\0';  // GLSL element names are cut to 31 characters
                ZQGLGetUniformLocation(program, element, &locations_[i][e], programName, err);
            }
    }
    return true;
}

namespace {

// Uploads every element of one uniform with the call `upload`. The type is resolved
// once per uniform, not per element, so a pass costs little more than the GL calls.
template <typename Upload>
void UploadElements(const ZQGLUniformDesc& d, const GLint* locations, const unsigned char* value, Upload upload)
{
    const uint64_t elements = Elements(d);
    // A stride of 408, the size of ZQGLShaderLight, steps one field through consecutive light
    // records.
    for (uint64_t e = 0; e < elements; ++e, value += d.stride) {
        // A missing element is skipped while the others still upload.
        if (locations[e] < 0) {
            // Missing from the linked program: printed at every pass, never chained.
            ZQGLReportError(nullptr, 1, std::string("ERROR: Uniform ") + d.name + " not found in program!");
            continue;
        }
        upload(locations[e], value);
    }
}

template <typename T>
const T* As(const unsigned char* p)
{
    return reinterpret_cast<const T*>(p);
}

}  // namespace

bool ZQGLUniformTable::SetValue(unsigned i, ZQGLError* err)
{
    // When the pointer array is missing count_ is 0, so the first test returns before locations_
    // is read.
    if (i >= count_ || !locations_[i]) {
        ZQGLReportError(err, 1, "ERROR: Invalid index to set uniform value!");
        return false;
    }
    const ZQGLUniformDesc& d = descriptors_[i];
    const GLint* l = locations_[i];
    const unsigned char* v = values_ + d.value;
    using P = const unsigned char*;
    switch (d.type) {
    case ZQGL_INT: UploadElements(d, l, v, [](GLint at, P p) { glUniform1iv(at, 1, As<GLint>(p)); }); break;
    case ZQGL_IVEC2: UploadElements(d, l, v, [](GLint at, P p) { glUniform2iv(at, 1, As<GLint>(p)); }); break;
    case ZQGL_IVEC3: UploadElements(d, l, v, [](GLint at, P p) { glUniform3iv(at, 1, As<GLint>(p)); }); break;
    case ZQGL_IVEC4: UploadElements(d, l, v, [](GLint at, P p) { glUniform4iv(at, 1, As<GLint>(p)); }); break;
    case ZQGL_UINT: UploadElements(d, l, v, [](GLint at, P p) { glUniform1uiv(at, 1, As<GLuint>(p)); }); break;
    case ZQGL_UVEC2: UploadElements(d, l, v, [](GLint at, P p) { glUniform2uiv(at, 1, As<GLuint>(p)); }); break;
    case ZQGL_UVEC3: UploadElements(d, l, v, [](GLint at, P p) { glUniform3uiv(at, 1, As<GLuint>(p)); }); break;
    case ZQGL_UVEC4: UploadElements(d, l, v, [](GLint at, P p) { glUniform4uiv(at, 1, As<GLuint>(p)); }); break;
    case ZQGL_FLOAT: UploadElements(d, l, v, [](GLint at, P p) { glUniform1fv(at, 1, As<GLfloat>(p)); }); break;
    case ZQGL_VEC2: UploadElements(d, l, v, [](GLint at, P p) { glUniform2fv(at, 1, As<GLfloat>(p)); }); break;
    case ZQGL_VEC3: UploadElements(d, l, v, [](GLint at, P p) { glUniform3fv(at, 1, As<GLfloat>(p)); }); break;
    case ZQGL_VEC4: UploadElements(d, l, v, [](GLint at, P p) { glUniform4fv(at, 1, As<GLfloat>(p)); }); break;
    case ZQGL_MAT4:
        UploadElements(d, l, v, [](GLint at, P p) { glUniformMatrix4fv(at, 1, GL_FALSE, As<GLfloat>(p)); });
        break;
    case ZQGL_SAMPLER:
        UploadElements(d, l, v, [](GLint at, P p) { ZQGLSetUniform(at, p, ZQGL_SAMPLER); });
        break;
    // The single byte is widened to GLint, so a stored 1 uploads as 1 and the neighbouring bytes
    // are ignored.
    case ZQGL_INT_FROM_BYTE:
        UploadElements(d, l, v, [](GLint at, P p) {
            GLint flag = *p;
            glUniform1iv(at, 1, &flag);
        });
        break;
    default:
        // An unknown type reports once per element found in the program and still returns true.
        UploadElements(d, l, v, [&](GLint, P) {
            ZQGLReportError(err, 1, std::string("ERROR: Cannot set uniform ") + d.name + " value to program!");
        });
        break;
    }
    return true;
}

bool ZQGLUniformTable::SetAll(ZQGLError* err)
{
    // Results are ignored, so one failing uniform doesn't stop the rest.
    for (unsigned i = 0; i < count_; ++i)
        SetValue(i, err);
    return true;
}

GLint ZQGLUniformTable::GetLocation(unsigned i, unsigned group, unsigned index) const
{
    if (i >= count_ || !locations_[i])
        return -1;
    const ZQGLUniformDesc& d = descriptors_[i];
    if (group >= d.outerCount || index >= d.perGroupCount)
        return -1;
    // The index is flat: with perGroupCount 8, group 2 and index 3 read entry 19, and any
    // out-of-range argument gives -1 like a missing uniform.
    return locations_[i][group * d.perGroupCount + index];
}
