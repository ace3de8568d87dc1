// Uniform and attribute tables of the ZQGL programs.
//
// A static descriptor table names a program's uniforms (or vertex attributes); after
// the program is linked the table looks each element's name up once, and every pass
// uploads the values from the renderer's value block by byte offset. A pass does no
// name lookup and no allocation: all locations of a table share one block.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <new>
#include <string>

#include "gl/ZQGLError.h"
#include "gl/ZQGLHelpers.h"
#include "platform/Export.h"

/// One uniform name of a program.
struct ZQGLUniformDesc {
    uint64_t outerCount;     ///< array groups; 1 for a plain uniform
    uint64_t perGroupCount;  ///< elements per group
    uint64_t stride;         ///< bytes from one element's value to the next in the value block
    const char* name;        ///< GLSL name; '#' marks the element number of an array
    uint32_t type;           ///< ZQGLUniformType, or ZQGL_INT_FROM_BYTE
    uint64_t value;          ///< byte position of element 0's value in the value block
};

/// An int uniform whose value is an 8-bit switch in the value block (the light
/// records' nearAttenDo and farAttenDo share one 32-bit word): uploaded as the int
/// 0 or 1 of its own byte.
constexpr uint32_t ZQGL_INT_FROM_BYTE = 0x104;

/// One vertex attribute of a program.
struct ZQGLAttributeDesc {
    const char* name;
    int32_t components;      ///< 1 to 4
    uint32_t componentType;  ///< GL_FLOAT here
    int32_t stride;          ///< bytes between vertices
    uint64_t offset;         ///< byte offset of the first component
    int32_t buffer;          ///< index into the program set's VBO array
};

class KVR_API ZQGLUniformsBase {
public:
    virtual ~ZQGLUniformsBase() = default;
    virtual bool IsInitialized() const = 0;
    virtual bool InitLocations(GLuint program, const std::string& programName, ZQGLError* err) = 0;
    virtual bool SetValue(unsigned i, ZQGLError* err) = 0;
    virtual bool SetAll(ZQGLError* err) = 0;
    virtual GLint GetLocation(unsigned i, unsigned group, unsigned index) const = 0;
};

/// The uniform table of a program with `count` names (the count known at run time;
/// ZQGLUniforms<N> fixes it at compile time).
class KVR_API ZQGLUniformTable : public ZQGLUniformsBase {
public:
    ZQGLUniformTable(const ZQGLUniformDesc* descriptors, unsigned count, void* valueBlock);
    ~ZQGLUniformTable() override;
    ZQGLUniformTable(const ZQGLUniformTable&) = delete;
    ZQGLUniformTable& operator=(const ZQGLUniformTable&) = delete;

    bool IsInitialized() const override { return locations_ && locations_[0] != nullptr; }
    /// False when the table's pointer array could not be had (it then holds nothing).
    bool Allocated() const { return locations_ != nullptr; }
    /// Allocates the location block and looks every element's name up; false (table
    /// left without locations) when an array name has no '#' or memory runs out.
    bool InitLocations(GLuint program, const std::string& programName, ZQGLError* err) override;
    /// Uploads every element of uniform i into the program in use.
    bool SetValue(unsigned i, ZQGLError* err) override;
    bool SetAll(ZQGLError* err) override;  ///< always true
    GLint GetLocation(unsigned i, unsigned group, unsigned index) const override;

    unsigned Count() const { return count_; }

private:
    void FreeLocations();

    const ZQGLUniformDesc* descriptors_;
    unsigned char* values_;
    unsigned count_;
    GLint** locations_;  ///< count_ pointers into one block owned by locations_[0]
};

template <unsigned N>
class ZQGLUniforms : public ZQGLUniformTable {
public:
    ZQGLUniforms(const ZQGLUniformDesc* descriptors, void* valueBlock) : ZQGLUniformTable(descriptors, N, valueBlock) {}
};

template <unsigned M>
class ZQGLAttributesBase {
public:
    virtual ~ZQGLAttributesBase() = default;
    virtual bool InitLocations(GLuint program, const std::string& programName, ZQGLError* err) = 0;
    virtual bool Enable(unsigned i) = 0;
    virtual bool EnableAll() = 0;
    virtual bool Disable(unsigned i) = 0;
    virtual bool DisableAll() = 0;
    virtual bool SetAttribute(unsigned i, const GLuint* vbos, ZQGLError* err) = 0;
    virtual bool SetAll(const GLuint* vbos, ZQGLError* err) = 0;
    virtual GLint GetLocation(unsigned i) const = 0;
};

namespace zqgl_detail {
/// Points attribute `descriptor` at its VBO among `vbos` (vboCount entries).
KVR_API bool SetAttribute(const ZQGLAttributeDesc& descriptor, GLint location, const GLuint* vbos, unsigned vboCount,
                          ZQGLError* err);
KVR_API void ReportError(ZQGLError* err, const char* text);
}  // namespace zqgl_detail

/// The attribute table of a program with `count` names, over a set of M VBOs.
template <unsigned M>
class ZQGLAttributeTable : public ZQGLAttributesBase<M> {
public:
    ZQGLAttributeTable(const ZQGLAttributeDesc* descriptors, unsigned count)
        : descriptors_(descriptors), count_(count), locations_(new (std::nothrow) GLint[count == 0 ? 1 : count])
    {
        // Without its locations the table holds no attribute (the program set then
        // discards it and reports the lack of memory).
        if (!locations_)
            count_ = 0;
        for (unsigned i = 0; i < count_; ++i)
            locations_[i] = -1;
    }
    /// False when the table's locations could not be had (it then holds nothing).
    bool Allocated() const { return locations_ != nullptr; }
    ~ZQGLAttributeTable() override { delete[] locations_; }
    ZQGLAttributeTable(const ZQGLAttributeTable&) = delete;
    ZQGLAttributeTable& operator=(const ZQGLAttributeTable&) = delete;

    bool InitLocations(GLuint program, const std::string& programName, ZQGLError* err) override
    {
        for (unsigned i = 0; i < count_; ++i)
            ZQGLGetAttribLocation(program, descriptors_[i].name, &locations_[i], programName, err);
        return true;
    }
    bool Enable(unsigned i) override { return i < count_ && ZQGLEnableAttrib(locations_[i]); }
    bool EnableAll() override
    {
        for (unsigned i = 0; i < count_; ++i)
            Enable(i);
        return true;
    }
    bool Disable(unsigned i) override { return i < count_ && ZQGLDisableAttrib(locations_[i]); }
    bool DisableAll() override
    {
        for (unsigned i = 0; i < count_; ++i)
            Disable(i);
        return true;
    }
    bool SetAttribute(unsigned i, const GLuint* vbos, ZQGLError* err) override
    {
        if (i >= count_) {
            zqgl_detail::ReportError(err, "ERROR: Invalid index to set attribute!");
            return false;
        }
        return zqgl_detail::SetAttribute(descriptors_[i], locations_[i], vbos, M, err);
    }
    bool SetAll(const GLuint* vbos, ZQGLError* err) override
    {
        for (unsigned i = 0; i < count_; ++i)
            SetAttribute(i, vbos, err);
        return true;
    }
    GLint GetLocation(unsigned i) const override { return i < count_ ? locations_[i] : -1; }

private:
    const ZQGLAttributeDesc* descriptors_;
    unsigned count_;
    GLint* locations_;
};

template <unsigned N, unsigned M>
class ZQGLAttributes : public ZQGLAttributeTable<M> {
public:
    explicit ZQGLAttributes(const ZQGLAttributeDesc* descriptors) : ZQGLAttributeTable<M>(descriptors, N) {}
};
