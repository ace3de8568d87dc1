/*
 * Turns the host's per-record lights into what the GL renderers read. PWCollectSceneLights merges
 * equal lights across records into one list with a record-by-light table, or supplies a default
 * light when there are none. PWFillLightBlock converts each light through PWLightToShaderLight
 * and, with shadows, picks a map kind and a shadow view per light. The use flags stay 0 until
 * PWMarkShadowMaps sets them, so the calls go in this order: collect, fill, render the maps, mark.
 */
#include "preview/PWSceneLights.h"

#include <cstring>

#include "platform/DebugTrace.h"
#include "preview/PWDataSource.h"
#include "preview/PWState.h"

namespace {

constexpr uint8_t kTraceClass = 9;

void Store(float* out, const SDPoint3& p)
{
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
}

/// The 4 x 4 of a transform and its inverse in the light layout the renderers read
/// (element 4r + c is row r, column c, translation in 3, 7, 11): the transpose of
/// the row-vector PW_MATRIX. Read as points times rows, an untransposed matrix would
/// lose the translation (a spot light's cone would never attenuate).
void Matrix4AndInverse(const SDMatrix3& m, float out[16], float inverse[16])
{
    const PW_MATRIX m4(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[4 * r + c] = m4.m[4 * c + r];
    // The inverse is taken of the already transposed matrix, so both outputs share one layout.
    InvertMatrix4(inverse, out);
}

}  // namespace

int32_t PWRecordLightCount(int32_t hostCount)
{
    // The record holds four lights: a larger count would read past them.
    return hostCount < 0 ? 0 : (hostCount > 4 ? 4 : hostCount);
}

PWSceneLightSet PWCollectSceneLights(const KVRPW_STATE& state)
{
    GPUPWDBG_Log(kTraceClass, 10, 1, 0);
    PWSceneLightSet set;
    const uint32_t records = state.records ? state.RecordCount() : 0;
    // Only the first kZQGLMaxLights records get lights, one assignment row each.
    set.recordCount = static_cast<int32_t>(records < kZQGLMaxLights ? records : kZQGLMaxLights);
    bool full = false;
    // full ends both loops once the set is full, so later records get no assignment at all.
    for (int32_t j = 0; j < set.recordCount && !full; ++j) {
        const PW_VolumeRecord& record = state.records[j];
        const int32_t lights = PWRecordLightCount(record.lightCount);
        for (int32_t i = 0; i < lights; ++i) {
            // The check runs before the search, so once the set is full even a light equal to a
            // known one is neither matched nor assigned.
            if (set.count >= kZQGLMaxLights) {
                full = true;
                break;
            }
            int32_t l = 0;
            while (l < set.count && PWCompareIMLights(set.lights[l], record.lights[i], kPWTolerance) != 0) ++l;
            if (l == set.count) set.lights[set.count++] = record.lights[i];
            // The entry is set for a matched light as well as a new one, so a shared light serves
            // each record that carries it.
            set.assigned[j][l] = 1;
        }
    }
    // With no lights, index 0 holds the default and every served record is assigned to it, so
    // count is never 0 after collection.
    if (set.count == 0) {
        set.lights[0] = GPUPWDataSource::GetDeafultIMLight(0, SDPoint3(1.2f, 1.2f, 1.2f),
                                                           state.transforms[PW_T3T0T1]);
        set.count = 1;
        for (int32_t j = 0; j < set.recordCount; ++j) set.assigned[j][0] = 1;
    }
    GPUPWDBG_Log(kTraceClass, 10, 2, static_cast<uint32_t>(set.count));
    return set;
}

void PWLightToShaderLight(const PW_Light& light, float distance, float step, const SDMatrix3& grid,
                          ZQGLShaderLight* r)
{
    r->type = light.type;
    // Bit 1 of the host flags is the shadow switch: flags 2 or 3 give 1, and 0 or 1 give 0.
    r->doShadows = static_cast<uint8_t>((light.flags >> 1) & 1);
    // The pads are zeroed so the uploaded record carries no leftover bytes.
    std::memset(r->doShadowsPad, 0, sizeof(r->doShadowsPad));
    r->shape = light.param4;
    r->aspect = light.param5;
    r->fhSize[0] = light.param1;
    r->fhSize[1] = light.param2;
    r->spotDropoff = light.param3;
    r->overshoot = light.switch1;
    std::memset(r->overshootPad, 0, sizeof(r->overshootPad));
    r->decayType = light.param10;
    r->decayRadius = light.param11;
    r->nearAttenDo = light.switch2;
    // Near and far attenuation both follow the same host switch.
    r->farAttenDo = light.switch2;
    static_assert(sizeof(r->nearSEndFarSEAtten) == sizeof(light.params6to9));
    std::memcpy(r->nearSEndFarSEAtten, light.params6to9, sizeof(r->nearSEndFarSEAtten));
    // Colour is premultiplied by intensity and alpha is fixed at 1: colour (1, 0.5, 0) at
    // intensity 2 gives (2, 1, 0, 1).
    r->color[0] = light.color.x * light.intensity;
    r->color[1] = light.color.y * light.intensity;
    r->color[2] = light.color.z * light.intensity;
    r->color[3] = 1.0f;
    Store(r->posW, light.position * grid);
    SDPoint3 dir = VectorTransform(light.direction, grid);
    const float length = dir.Length();
    // A zero-length direction falls back to +x instead of dividing by zero; posN and dirN below
    // get the untransformed values.
    dir = length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : dir / length;
    Store(r->dirW, dir);
    Store(r->posN, light.position);
    Store(r->dirN, light.direction);
    r->dsNW[0] = distance;
    r->dsNW[1] = step;
    Matrix4AndInverse(light.frameB, r->n2l, r->n2lInverse);
    Matrix4AndInverse(light.frameC, r->w2l, r->w2lInverse);
}

void PWFillLightBlock(const KVRPW_STATE& state, const PWSceneLightSet& set, bool shadows, ZQGLLightBlock* block,
                      int32_t mapKinds[kZQGLMaxLights], PW_MATRIX views[kZQGLMaxLights])
{
    GPUPWDBG_Log(kTraceClass, 11, 1, static_cast<uint32_t>(set.count));
    block->nlights = set.count;
    block->nvolumes = set.recordCount;
    for (int32_t j = 0; j < kZQGLMaxLights; ++j)
        for (int32_t l = 0; l < kZQGLMaxLights; ++l) block->gSuppLgt[j * kZQGLMaxLights + l] = set.assigned[j][l];
    for (int32_t l = 0; l < set.count; ++l) {
        const PW_Light& light = set.lights[l];
        // A unit vector from the light toward the volume's centre (or +x when the light sits on
        // it), scaled to one step and taken through the inverse of T3·T0·T1; distance is that
        // step's length. Example: a light at (0.5, 0.5, 1.5) gives the direction (0, 0, -1).
        SDPoint3 v = SDPoint3(0.5f, 0.5f, 0.5f) - light.position;
        const float length = v.Length();
        v = length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : v / length;
        v *= state.stepLength;
        const float distance = VectorTransform(v, state.transforms[PW_T3T0T1_INV]).Length();
        ZQGLShaderLight& record = block->lights[l];
        PWLightToShaderLight(light, distance, state.stepLength, state.transforms[PW_T3T0T1], &record);
        // The use flags stay 0 here even with shadows because the maps do not exist yet;
        // PWMarkShadowMaps reads mapKinds later.
        record.useTex2DMap = 0;
        record.useTexCubeMap = 0;
        record.mapKind = 0;
        mapKinds[l] = 0;
        if (shadows) {
            // Type 2 takes a 2D map (kind 1); any other type takes a cube map (kind 2).
            record.mapKind = mapKinds[l] = light.type == 2 ? 1 : 2;
            const SDMatrix3& m = light.shadowView;
            // Each of the first three rows is one column of the 4 x 3 shadowView (its entries
            // m[0..3][c]), and the last row is (0, 0, 0, 1).
            views[l] = PW_MATRIX(m.m[0][0], m.m[1][0], m.m[2][0], m.m[3][0], m.m[0][1], m.m[1][1], m.m[2][1],
                                 m.m[3][1], m.m[0][2], m.m[1][2], m.m[2][2], m.m[3][2], 0.0f, 0.0f, 0.0f, 1.0f);
        }
    }
    GPUPWDBG_Log(kTraceClass, 11, 2, 0);
}

void PWMarkShadowMaps(ZQGLLightBlock* block, const int32_t mapKinds[kZQGLMaxLights])
{
    // The loop is bounded by both nlights and the array size, so a count above kZQGLMaxLights
    // cannot run past the block.
    for (int32_t l = 0; l < block->nlights && l < kZQGLMaxLights; ++l) {
        block->lights[l].useTex2DMap = mapKinds[l] == 1 ? 1 : 0;
        block->lights[l].useTexCubeMap = mapKinds[l] == 2 ? 1 : 0;
    }
}
