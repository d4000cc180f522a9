/*
 * Fills the shared response head, stopping at the first field that fails to decode.
 */
#include "model/base.hpp"

namespace vantor {

Result DecodeBase(const json::RecordReader &r, Base &base) {
    if (auto res = r.Int32("code", base.Code); !res) return res;
    return r.Text("msg", base.Msg);
}

}  // namespace vantor
