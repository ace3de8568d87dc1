// Why the object's last load or save failed, in a user's words (see IoFailure.h).
#include "core/IoFailure.h"

const char* IoFailureText(IoFailure failure)
{
    switch (failure) {
    case IoFailure::NotFrame: return "not a cache frame";
    case IoFailure::DamagedHeader: return "damaged cache header";
    case IoFailure::DamagedData: return "damaged cache data";
    case IoFailure::DamagedSnapshot: return "damaged snapshot";
    case IoFailure::NoMemory: return "not enough memory for its grid";
    case IoFailure::Cancelled: return "cancelled";
    case IoFailure::NoSpace: return "not enough free disk space";
    case IoFailure::None:
    case IoFailure::Missing:
    case IoFailure::WriteFailed: break;
    }
    return "";
}
