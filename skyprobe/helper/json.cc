#include "skyprobe/helper/json.h"

namespace skyprobe::helper::json {

verdict::Error CodeError(simdjson::error_code e, std::string_view what) {
  return verdict::Error("cannot decode " + std::string(what) + ": " + simdjson::error_message(e));
}

bool IsNull(od::value& v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

verdict::Error ReadText(od::value& v, std::string_view what, std::string* out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return CodeError(e, what);
  if (t == od::json_type::null) return {};
  std::string_view s;
  if (auto e = v.get_string().get(s)) return CodeError(e, what);
  out->assign(s);
  return {};
}

}  // namespace skyprobe::helper::json
